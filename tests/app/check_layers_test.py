#!/usr/bin/env python3
"""The layer table itself: no two folders may include each other, and the
directions the tree was moved away from stay forbidden."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools'))
import check_layers  # noqa: E402


class LayerTable(unittest.TestCase):
    def test_no_folder_reaches_itself(self):
        self.assertEqual(check_layers.table_faults(), [])

    def test_a_cycle_is_reported(self):
        saved = {k: list(check_layers.ALLOWED[k]) for k in ('media', 'media/audio')}
        try:
            check_layers.ALLOWED['media/audio'].append('media')
            check_layers.ALLOWED['media'].append('media/audio')
            self.assertTrue(any('media/audio' in f for f in check_layers.table_faults()))
        finally:
            for k, v in saved.items():
                check_layers.ALLOWED[k][:] = v

    def test_directions(self):
        cases = [
            # (including file's folder, header, allowed)
            ('sip/engine', 'settings/qorsettings.h', True),
            ('media/audio', 'interfaces/vsinterfaces.h', True),
            ('app', 'ui/qorsipui.h', True),
            ('settings', 'web/httpfetch.h', False),
            ('settings', 'interfaces/vsinterfaces.h', False),
            ('interfaces', 'settings/qorsettings.h', False),
            ('media/audio', 'media/qorcodecmanager.h', False),
            ('media', 'media/audio/qoraudiomanager.h', False),
            ('sip/engine', 'app/qorsipclientmodule.h', False),
            ('ui', 'sip/engine/qorsipprotocol.h', False),
            ('foundation', 'net/vsipaddress.h', False),
        ]
        for source, header, expected in cases:
            with self.subTest(source=source, header=header):
                self.assertEqual(check_layers.allowed(source, header), expected)


if __name__ == '__main__':
    unittest.main()
