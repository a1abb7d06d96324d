#!/usr/bin/env python3
"""Writes menus.ini, the phone's built-in menu text, from the tables below.

Run it after changing a table:  python3 genmenus.py > menus.ini
Every label is written quoted, so labels of several words survive the parser.
"""

out = []


def q(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def section(name, label=None, flags=None, setting=None, value=None, match=None,
            lower=None, upper=None, step=None, cmd=None, lefticon=None, righticon=None,
            listsec=None, children=(), extra=()):
    out.append('[%s]' % name)
    if label is not None:
        out.append('label=%s' % q(label))
    if flags:
        out.append('flags=%s' % q(','.join(flags)))
    if setting:
        out.append('IniSettingToProcess=%s' % q(setting))
    if value is not None:
        out.append('value=%s' % q(str(value)))
    if match is not None:
        out.append('match=%s' % q(str(match)))
    for key, v in (('LowerLimit', lower), ('UpperLimit', upper), ('Step', step),
                   ('lefticon', lefticon), ('righticon', righticon)):
        if v is not None:
            out.append('%s=%d' % (key, v))
    if cmd:
        out.append('command_filter=%s' % q(cmd))
    if listsec:
        out.append('submenulist=%s' % listsec)
    for i, c in enumerate(children, 1):
        out.append('submenu%d=%s' % (i, c))
    for k, v in extra:
        out.append('%s=%s' % (k, q(v)))
    out.append('')


def comment(text):
    out.append('; ' + text)


def container(name, label, children, **kw):
    section(name, label=label, children=children, **kw)


# A setting item. kind: 'dword' | 'string' | 'password'.
# choices: a shared list section; filt: command filter that edited text passes.
def item(name, label, setting, kind, choices=None, value=None, lower=None, upper=None,
         step=None, cmd=None, filt=None, more=()):
    flags = ['edit', kind] + list(more)
    if choices:
        flags.append('childmatch')
    if filt:
        flags.append('filter')
        cmd = filt
    section(name, label=label, flags=flags, setting=setting, value=value, lower=lower,
            upper=upper, step=step, cmd=cmd, listsec=choices)


def choice_list(name, choices, icons=None):
    names = [c[0] for c in choices]
    section(name, children=names)
    for i, (sec, label, match) in enumerate(choices):
        section(sec, label=label, flags=['parentmatch'], match=match,
                righticon=icons[i] if icons else None)


def command(name, label, cmd, more=()):
    section(name, label=label, flags=['command'] + list(more), cmd=cmd)


comment('Root and the five top-level menus.')
container('menu_Main', 'Main Menu',
          ['RecentCalls', 'Phone_book', 'user_settings', 'system_settings', 'advsystem_settings'])
container('RecentCalls', 'Recent Calls', ['ReceivedCalls', 'DialedCalls'], lefticon=2)
section('ReceivedCalls', label='Received Calls', cmd='received_calls')
section('DialedCalls', label='Dialed Calls', cmd='dialed_calls')
section('Phone_book', label='Phonebook', lefticon=3, cmd='phonebook', children=['phonebook_entry'])
container('user_settings', 'User Settings',
          ['user_settings_phonestatus', 'user_settings_incallsetup', '_import_pb_', '_export_pb_'],
          lefticon=4)
container('system_settings', 'System Settings',
          ['system_settings_network', 'system_settings_SIPProxy', 'corvix', 'selvane', 'pellam',
           'user_settings_speakeraudiodevice', 'user_settings_microphoneaudiodevice',
           'user_settings_ringaudiodevice'], lefticon=5)
container('advsystem_settings', 'Advanced System Settings',
          ['diagnostic_advsettings', 'call_settings', 'audio_settings', 'dtmf_settings',
           'rtp_settings', 'advsystem_settings_codecsettings', '_cdec_ord_', 'SIP_features',
           'advstun_settings', 'display_settings'], lefticon=6)

comment('Shared choice lists.')
choice_list('yesno', [('yes', 'Yes', 1), ('no', 'No', 0)])
choice_list('defaultalwaysnever', [('default', 'Default', 4294967295), ('always', 'Always', 1),
                                   ('never', 'Never', 0)])
choice_list('usevoicemail', [('fwd2url', 'Forward to URL', 0), ('fwd2voicemail', 'Forward to Voicemail', 1)])
section('proxies', children=['autoproxy'] + ['proxy%d' % i for i in range(10)])
for sec, v in [('autoproxy', 4294967295)] + [('proxy%d' % i, i) for i in range(10)]:
    section(sec, flags=['dword', 'parentmatch', 'displayproxy'], value=v, match=v)
choice_list('pb_entry_type_list',
            [('pb_entry_type_work', 'Work', 0), ('pb_entry_type_home', 'Home', 1),
             ('pb_entry_type_mobile', 'Mobile', 2), ('pb_entry_type_main', 'Main', 3),
             ('pb_entry_type_fax', 'Fax', 4), ('pb_entry_type_pager', 'Pager', 5)],
            icons=[7, 8, 9, 10, 11, 12])
choice_list('challenge_mode_list', [('cvea_md5', 'MD5', 1), ('cvea_sha1', 'SHA1', 6)])
choice_list('encrypt_mode_list', [('cvea_none', '(none)', 0), ('cvea_triple_des', 'Triple DES', 2),
                                  ('cvea_aes128bit', 'AES 128 bit', 3), ('cvea_aes192bit', 'AES 192 bit', 4),
                                  ('cvea_aes256bit', 'AES 256 bit', 5)])
choice_list('forcehzrate', [('1fkr_use_default', '(do not force rate)', 0), ('2fkr_8000', '8000 Hz', 8000),
                            ('fkr_16000', '16000 Hz', 16000), ('3fkr_22050', '22050 Hz', 22050),
                            ('4fkr_44100', '44100 Hz', 44100), ('5fkr_48000', '48000 Hz', 48000)])
FIREWALL = [
    ('fft_do_not_force', '(do not force firewall type)', 4294967295),
    ('fft_openip', 'Open IP', 0),
    ('fft_fullconenat', 'Full Cone NAT Firewall', 1),
    ('fft_restrictedconenat', 'Restricted Cone NAT Firewall', 2),
    ('fft_portrestrictedconenat', 'Port Restricted Cone NAT Firewall', 3),
    ('fft_single_mapped_port_symmetric_nat_firewall', 'Single Mapped Port Symmetric NAT Firewall', 10),
    ('fft_port_restricted_single_mapped_port_symmetric_nat',
     'Port Restricted Single Mapped Port Symmetric NAT Firewall', 11),
    ('fft_symmetricnat', 'Symmetric NAT Firewall', 4),
    ('fft_single_mapped_port_symmetric_firewall', 'Single Mapped Port Symmetric Firewall', 12),
    ('fft_port_restricted_single_mapped_port_symmetric_firewall',
     'Port Restricted Single Mapped Port Symmetric Firewall', 13),
    ('fft_restricted_firewall', 'Restricted Firewall', 5),
    ('fft_symmetric_firewall', 'Symmetric Firewall', 6),
    ('fft_blocked_nat', 'Blocked Firewall', 7),
]

comment('Items the menu handler fills at run time.')
for sec, label, key, cmd in [
        ('user_settings_speakeraudiodevice', 'Speaker Audio Device', 'settings:SpeakerAudioDeviceID',
         'speaker_audio_device'),
        ('user_settings_microphoneaudiodevice', 'Microphone Audio Device',
         'settings:MicrophoneAudioDeviceID', 'microphone_audio_device'),
        ('user_settings_ringaudiodevice', 'Ring Audio Device', 'settings:RingAudioDeviceID',
         'ring_audio_device')]:
    section(sec, label=label, flags=['edit', 'dword', 'childmatch'], setting=key, value=4294967295, cmd=cmd)
section('ring_tone', label='Ring Tone', flags=['edit', 'string', 'childmatch'], setting='pellam:RingTone',
        cmd='ringtones', children=['rtd_default'])
section('rtd_default', label='(default)', flags=['parentmatch'], match='')

comment('The phone-book entry template; typing into it adds an entry beside it.')
section('phonebook_entry', flags=['string', 'new', 'delete', 'command', 'pushstop'], value='New Entry',
        cmd='call', children=['phonebook_entry_name', 'phonebook_entry_no', 'phonebook_entry_type',
                              'phonebook_entry_outproxyid', 'phonebook_entry_speedno'])
item('phonebook_entry_name', 'Name', None, 'string', value='New Entry', filt='phonebook_name',
     more=['pushvalue', 'editselect'])
item('phonebook_entry_no', 'Phone number or SIP URL', None, 'string', cmd='caller_id_sip_url')
item('phonebook_entry_type', 'Type', None, 'dword', choices='pb_entry_type_list', value=0,
     cmd='phonebook_type', more=['pushtype', 'displayphone'])
item('phonebook_entry_outproxyid', 'Proxy ID', None, 'dword', choices='proxies', value=4294967295,
     cmd='proxy_id', more=['displayproxy'])
item('phonebook_entry_speedno', 'Speed No.', None, 'string', cmd='phonebook_speed_dial')

comment('User Settings.')
container('user_settings_phonestatus', 'Phone Status',
          ['mytelno_inforo_', 'version_inforo_', 'company_inforo_', 'rights_inforo_'])
section('mytelno_inforo_', label='My SIP Username', flags=['string', 'reload'], setting='general:Username')
section('version_inforo_', label='S/W Version', flags=['string'], value='Fenwa 2.0 release 1105d build stamp 99999')
section('company_inforo_', label='Company', flags=['string'], value='Ondrel Networks, Inc.')
section('rights_inforo_', label='Copyright Ondrel Networks, Inc. All rights reserved.')
container('user_settings_incallsetup', 'Features',
          ['ring_tone', 'uisettings__UIAlwaysOnTop', '_UseAltColor_', '_DND_Enable_',
           'user_settings_incallsetup_autoanswer', 'user_settings_incallsetup_autoanswerwaittime',
           'user_settings_incomingcallonline1', '_fsettings_EnableAutoConference', 'features_sms'])
item('uisettings__UIAlwaysOnTop', 'Main Window Always On Top', 'settings:AlwaysOnTop', 'dword', 'yesno')
item('_UseAltColor_', 'Use Orange Background', 'settings:UseAlternativeColour', 'dword', 'yesno', more=['noce'])
item('_DND_Enable_', 'Enable DND', 'settings:DNDEnabled', 'dword', 'yesno')
item('user_settings_incallsetup_autoanswer', 'Auto-Answer', 'settings:AutoAnswerEnabled', 'dword', 'yesno')
item('user_settings_incallsetup_autoanswerwaittime', 'AutoAnswer Wait Time (s)',
     'settings:SecondsUntilAutoAnswer', 'dword')
item('user_settings_incomingcallonline1', 'Incoming Calls Start on Line 1',
     'settings:IncomingCallsStartOnLine1', 'dword', 'yesno')
item('_fsettings_EnableAutoConference', 'Enable Auto-Conference', 'settings:AutoConferenceEnabled', 'dword', 'yesno')
item('features_sms', 'Enable SMS', 'settings:sms_enable_menu', 'dword', 'yesno')
section('_import_pb_', label='Import to Phonebook', children=['i%dp_proxy' % i for i in range(10)],
        extra=[('submenu_skip_i%dp_proxy' % i, '!1') for i in range(1, 10)])
for i in range(10):
    section('i%dp_proxy' % i, flags=['command', 'dword', 'displayproxy'], value=i, cmd='import')
command('_export_pb_', 'Export Phonebook', 'export')

comment('System Settings.')
container('system_settings_network', 'Network',
          ['system_settings_network_AutoDetectIP', 'system_settings_network_ListenOnIP', 'halvik',
           'system_settings_network_ListenSIPPort', 'system_settings_network_ListenRTPPort',
           'system_settings_network_NATFirewallIP', 'system_settings_network_OutboundSIPProxy',
           'force_firewall_type', 'pss_primary_STUN_server', 'sss_secondary_STUN_server',
           'pds_primary_DNS_server', 'sds_secondary_DNS_server', 'pds_provider_DNS_server'])
item('system_settings_network_AutoDetectIP', 'Auto Detect IP', 'hosts:AutoDetectNetworkSettings', 'dword',
     'yesno', value=1)
item('system_settings_network_ListenOnIP', 'Listen on IP', 'hosts:ListenSIPAddress', 'string', filt='host')
item('halvik', 'Use Halvik to Choose SIP/RTP Ports', 'hosts:UseHalvik', 'dword', 'defaultalwaysnever', value=0)
item('system_settings_network_ListenSIPPort', 'Listen SIP Port', 'hosts:ListenSIPPort', 'dword', value=5060,
     lower=1, upper=65535)
item('system_settings_network_ListenRTPPort', 'Listen RTP Port', 'hosts:ListenRTTPBasePort', 'dword',
     lower=2, upper=65534, step=2)
item('system_settings_network_NATFirewallIP', 'NAT Firewall IP', 'hosts:NATFirewallAddress', 'string', filt='host')
item('system_settings_network_OutboundSIPProxy', 'Out Bound SIP Proxy', 'hosts:OutBoundSIPProxy', 'string',
     filt='hostport')
section('force_firewall_type', label='Force Firewall Type',
        flags=['edit', 'dword', 'childmatch', 'boundry'], setting='STUN:ForceFirewallType',
        cmd='force_firewall_type', children=[f[0] for f in FIREWALL])
for sec, label, match in FIREWALL:
    section(sec, label=label, flags=['parentmatch'], match=match)
item('pss_primary_STUN_server', 'Primary STUN Server', 'STUN:PrimarySTUNServer', 'string', filt='hostport')
item('sss_secondary_STUN_server', 'Secondary STUN Server', 'STUN:SecondarySTUNServer', 'string', filt='hostport')
item('pds_primary_DNS_server', 'Primary DNS Server', 'DNS:PrimaryDNSServer', 'string', filt='hostport')
item('sds_secondary_DNS_server', 'Secondary DNS Server', 'DNS:SecondaryDNSServer', 'string', filt='hostport')
item('pds_provider_DNS_server', 'Provider DNS Server', 'DNS:ProviderDNSServer', 'string', filt='hostport')

comment('Accounts: ten pages; pages 1-9 carry the account number in sections and keys.')
section('system_settings_SIPProxy', label='SIP Proxy', children=['%dp_SIPProxy' % i for i in range(10)],
        extra=[('submenu_skip_%dp_SIPProxy' % i, '!1') for i in range(1, 10)])
ACCOUNT = [  # (prefix letter and name, label, key, kind, choices, value, how the filter is named)
    ('a', 'Enabled', 'Enabled', 'general:ProxyServerEnabled', 'dword', 'yesno', None, ('cmd', 'proxy_enabled')),
    ('b', 'DisplayName', 'Display Name', 'general:DisplayName', 'string', None, None, ('cmd', 'proxy_display_name')),
    ('c', 'Username', 'Username', 'general:Username', 'string', None, None, ('cmd', 'proxy_username')),
    ('d', 'AuthorizationUser', 'Authorization User', 'general:AuthorizationUsername', 'string', None, None,
     ('cmd', 'proxy_authorization_username')),
    ('e', 'Password', 'Password', 'general:Password', 'password', None, None, ('cmd', 'proxy_password')),
    ('f', 'DomainRealm', 'Domain/Realm', 'general:Domain', 'string', None, None, ('cmd', 'proxy_domain')),
    ('g', 'SIPPxSvr', 'SIP Proxy', 'general:ProxyServer', 'string', None, None, ('filt', 'proxy_server')),
    ('h', 'OutboundProxy', 'Out Bound Proxy', 'general:OutboundSIPProxy', 'string', None, None,
     ('filt', 'proxy_outbound_sip_proxy')),
    ('i', 'UseOutboundProxy', 'Use Outbound Proxy', 'general:ShouldUseOutboundSIPProxy', 'dword',
     'defaultalwaysnever', 4294967295, ('cmd', 'proxy_use_outbound_sip_proxy')),
    ('j', 'SendInternalIP', 'Send Internal IP', 'general:SendInternalIP', 'dword', 'defaultalwaysnever',
     4294967295, ('cmd', 'proxy_send_internal_IP')),
    ('k', 'Register', 'Register', 'general:ShouldRegister', 'dword', 'defaultalwaysnever', 4294967295,
     ('cmd', 'proxy_should_register')),
    ('l', 'VoicemailSIPURL', 'Voicemail SIP URL', 'general:VoiceMailServer', 'string', None, None,
     ('filt', 'proxy_voicemailserver')),
    ('m', 'ForwardSIPURL', 'Forward SIP URL', 'general:ForwardTo', 'string', None, None, ('filt', 'proxy_forwardto')),
    ('n', 'usevoicemail', 'Use Voicemail', 'general:UseVoiceMail', 'dword', 'usevoicemail', 1,
     ('cmd', 'proxy_use_voicemail')),
    ('o', 'directdial', 'Direct Dial IP', 'general:DirectDialIP', 'dword', 'yesno', 0, ('cmd', 'proxy_direct_dial_ip')),
    ('p', 'dialprefixes', 'Dial Prefix', 'general:DialPrefixes', 'string', None, None, ('filt', 'proxy_dialprefixes')),
]
for page in range(10):
    suffix = '' if page == 0 else str(page)
    label = '[Default]' if page == 0 else 'Proxy %d' % page
    extra = [('submenu_skip_reset', '!1')] if page else []
    section('%dp_SIPProxy' % page, label=label, flags=['string', 'boundry'], cmd='proxy',
            listsec='%dp_list' % page, extra=extra)
    kids = ['%s%dp_%s' % (letter, page, name) for letter, name, *_ in ACCOUNT]
    section('%dp_list' % page, children=kids + ['providerweburl', 'updateproxysettings', 'reset'])
    for letter, name, lab, key, kind, choices, value, (how, filt) in ACCOUNT:
        kw = {'cmd': filt} if how == 'cmd' else {'filt': filt}
        more = ['pushvalue'] if name == 'DomainRealm' else []
        item('%s%dp_%s' % (letter, page, name), lab, key + suffix, kind, choices, value=value, more=more, **kw)
command('providerweburl', 'Provider Website (if applicable)', 'providerweburl')
container('updateproxysettings', 'Update Settings (if applicable)',
          ['updateproxysettingsyes', 'updateproxysettingsno'])
command('updateproxysettingsyes', 'Confirm Update Settings', 'updateproxysettingsyes')
command('updateproxysettingsno', 'Abort Update Settings', 'updateproxysettingsno')
container('reset', 'Reset', ['resetyes', 'resetno'])
command('resetyes', 'Confirm Reset', 'reset')
command('resetno', 'Abort Reset', 'abortreset')

comment('Relay and playlist services.')
section('corvix', label='Corvix', flags=['boundry'], cmd='corvix',
        children=['cvh_corvix_host', 'cvu_corvix_username', 'cvp_corvix_password', 'ucv_use_corvix',
                  'fcv_force_rtp_corvix', 'cvc_corvix_challenge', 'cve_corvix_encrypt'])
item('cvh_corvix_host', 'Corvix Host', 'corvix:CorvixHost', 'string')
item('cvu_corvix_username', 'Corvix Username', 'corvix:CorvixUsername', 'string')
item('cvp_corvix_password', 'Corvix Password', 'corvix:CorvixPassword', 'password')
item('ucv_use_corvix', 'Use Corvix', 'corvix:UseCorvix', 'dword', 'defaultalwaysnever', value=0)
item('fcv_force_rtp_corvix', 'Force RTP through Corvix', 'corvix:ForceRTPCorvix', 'dword', 'defaultalwaysnever',
     value=4294967295)
item('cvc_corvix_challenge', 'Corvix Challenge Algorithm', 'corvix:ChallengeAlgorithm', 'dword',
     'challenge_mode_list', value=1)
item('cve_corvix_encrypt', 'Corvix Encryption', 'corvix:EncryptCorvixMessages', 'dword', 'encrypt_mode_list')
section('selvane', label='Selvane', flags=['boundry'], cmd='corvix',
        children=['cvhc_selvane_host', 'cvuc_selvane_username', 'cvpc_selvane_password', 'ucvc_use_selvane',
                  'fcvc_force_rtp_selvane', 'cvc_selvane_challenge', 'cvec_selvane_encrypt'])
item('cvhc_selvane_host', 'Selvane Host', 'selvane:SelvaneHost', 'string')
item('cvuc_selvane_username', 'Selvane Username', 'selvane:SelvaneUsername', 'string')
item('cvpc_selvane_password', 'Selvane Password', 'selvane:SelvanePassword', 'password')
item('ucvc_use_selvane', 'Use Selvane', 'selvane:UseSelvane', 'dword', 'defaultalwaysnever', value=0)
item('fcvc_force_rtp_selvane', 'Force RTP through Selvane', 'selvane:ForceRTPSelvane', 'dword',
     'defaultalwaysnever', value=4294967295)
item('cvc_selvane_challenge', 'Selvane Challenge Algorithm', 'selvane:ChallengeAlgorithm', 'dword',
     'challenge_mode_list', value=6)
item('cvec_selvane_encrypt', 'Selvane Encryption', 'selvane:EncryptSelvaneMessages', 'dword',
     'encrypt_mode_list', value=3)
section('pellam', label='Pellam', flags=['boundry'], cmd='pellam', children=['pellam_host', 'pellam_use'])
item('pellam_host', 'Pellam Host', 'pellam:PellamHost', 'string')
item('pellam_use', 'Use Pellam', 'pellam:UsePellam', 'dword', 'yesno', value=0)

comment('Advanced System Settings.')
container('diagnostic_advsettings', 'Diagnostic',
          ['_log_dgnstic_', 'tdwwltbc_TrimDiagnosticWindowWhenLengthTooBigInChars',
           'dwlicat_DiagnosticWindowLengthInCharsAfterTrim'])
command('_log_dgnstic_', 'Diagnostic Log', 'showdiagnostic')
item('tdwwltbc_TrimDiagnosticWindowWhenLengthTooBigInChars', 'Trim Diagnostic Window When Length Too Big(chars)',
     'diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars', 'dword')
item('dwlicat_DiagnosticWindowLengthInCharsAfterTrim', 'Diagnostic Window Length After Trim(chars)',
     'diagnostics_window:DiagnosticWindowLengthInCharsAfterTrim', 'dword')
container('call_settings', 'Call Settings',
          ['voicemail', 'uisettings__DefaultLettersToDigitMode', '_3aenabautoconfsecln_'])
item('uisettings__DefaultLettersToDigitMode', 'Default Letters-To-Digit Mode', 'settings:DefaultLettersToDigitMode',
     'dword', 'yesno')
item('_3aenabautoconfsecln_', 'Enable Auto Conf Secure Lines', 'settings:AutoConferenceSecureLines', 'dword', 'yesno')
container('voicemail', 'Voice Mail Settings', ['noruftvm', '_waitfwvm_', '_stprngnovm_'])
item('noruftvm', 'Send to Voicemail After Rings', 'settings:RingsUntilForwardToVoiceMail', 'dword', lower=1, upper=50)
item('_waitfwvm_', 'Forward To Voicemail After(ms)', 'settings:MillisecondsUntilForwardToVoiceMail', 'dword')
item('_stprngnovm_', 'Stop Ringing When No Voicemail After(ms)',
     'settings:MillisecondsUntilStopRingingWhenNoVoiceMail', 'dword')
container('audio_settings', 'Audio Settings',
          ['_6auconcealment_', 'ab_settings', 'silence_settings', 'auto_gain_control_settings', 'push_to_talk',
           '_hdinjtbuf_', 'as1f_dlystpado_', 'fskr_force_speaker_hz', 'fmkr_force_microphone_hz'])
item('_6auconcealment_', 'Use Concealment', 'settings:UseConcealment', 'dword', 'yesno')
item('_hdinjtbuf_', 'Hold In Jitter Buffer(ms)', 'settings:HoldInJitterBufferInMilliseconds', 'dword',
     lower=10, step=10)
item('as1f_dlystpado_', 'Delay Stop Audio(ms)', 'settings:DelayStopAudioInMilliseconds', 'dword')
item('fskr_force_speaker_hz', 'Force Speaker Hz Rate', 'settings:ForceSpeakerHzRate', 'dword', 'forcehzrate', value=0)
item('fmkr_force_microphone_hz', 'Force Microphone Hz Rate', 'settings:ForceMicrophoneHzRate', 'dword',
     'forcehzrate', value=0)
container('ab_settings', 'Audio Buffering Settings',
          ['a0sf_ppswaok_', '0asf_piswsb_', 'as0f_ppfwbsb_', 'a1sf_pibsf_', '_18ppfcwbsb_'])
item('a0sf_ppswaok_', 'Play Panic Shorten When Audio OK for(ms)', 'settings:PlayPanicShortenWhenAudioOkayFor',
     'dword', lower=1000, step=500)
item('0asf_piswsb_', 'Play Increase Panic When Samples Below(ms)', 'settings:PlayIncreasePanicWhenSamplesBelow',
     'dword', lower=10, step=10)
item('as0f_ppfwbsb_', 'Play Panic Fill When Buffer Samples Below(ms)',
     'settings:PlayPanicFillWhenBufferSamplesBelow', 'dword', lower=10, step=10)
item('a1sf_pibsf_', 'Play Ideal Buffer Samples Fill(ms)', 'settings:PlayIdealBufferSamplesFill', 'dword',
     lower=10, step=10)
item('_18ppfcwbsb_', 'Play Panic Fill Conference When Buffer Samples Below(ms)',
     'settings:PlayPanicFillConferenceWhenBufferSamplesBelow', 'dword', lower=10, step=10)
container('silence_settings', 'Silence Settings',
          ['_8atransiln_', '_7a_silndtctlvl_', '_spksilndtctlvl_', '_thssilnstptran_'])
item('_8atransiln_', 'Transmit Silence', 'settings:TransmitSilence', 'dword', 'yesno')
item('_7a_silndtctlvl_', 'Microphone Silence Detection Level', 'settings:SilenceDetectionLevel', 'dword')
item('_spksilndtctlvl_', 'Speaker Silence Detection Level', 'settings:SpeakerSilenceDetectionLevel', 'dword')
item('_thssilnstptran_', 'Keep Transmitting After Silence(ms)', 'settings:ThresholdSilenceUntilStopTransmitting',
     'dword')
container('auto_gain_control_settings', 'Auto Gain Control Settings',
          ['_usagc_', '_umagc_', '_spagclvl_', '_mcagclvl_'])
item('_usagc_', 'Use Speaker AGC', 'settings:UseSpeakerAGC', 'dword', 'yesno')
item('_umagc_', 'Use Microphone AGC', 'settings:UseMicrophoneAGC', 'dword', 'yesno')
item('_spagclvl_', 'Speaker AGC Level', 'settings:SpeakerAGCLevel', 'string')
item('_mcagclvl_', 'Microphone AGC Level', 'settings:MicrophoneAGCLevel', 'string')
container('push_to_talk', 'Push To Talk',
          ['uisettings__PushToTalk_Enable', 'uisettings__PushToTalk_VirtualScanCode', '3ptui_pttss_'])
item('uisettings__PushToTalk_Enable', 'Enable', 'settings:PushToTalk', 'dword', 'yesno')
item('uisettings__PushToTalk_VirtualScanCode', 'Virtual Scan Code', 'settings:PushToTalkVirtualScanCode', 'dword')
item('3ptui_pttss_', 'Push To Talk Silences Speaker', 'settings:PushToTalkSilenceSpeaker', 'dword', 'yesno')
container('dtmf_settings', 'DTMF Settings', ['dtmffisib_', '_smplendtmf_', '_dtmfmgcno_'])
item('dtmffisib_', 'DTMF Force Send In Band', 'settings:DTMFForceSendInBand', 'dword', 'yesno')
item('_smplendtmf_', 'DTMF Tone Length In Samples', 'settings:DTMFToneLengthInSamples', 'dword', lower=160, step=160)
item('_dtmfmgcno_', 'DTMF Magic Number', 'settings:DTMFMagicNumber', 'dword')
container('rtp_settings', 'RTP Settings', ['rtpk', '_secmgcno_', '_obyrevsudpmaprule_', 'rtcpsent'])
item('_secmgcno_', 'Secure Magic Number', 'settings:SecureMagicNumber', 'dword')
item('_obyrevsudpmaprule_', 'Obey Reverse UDP Mapping Rules', 'settings:ObeyReverseUDPMappingRules', 'dword', 'yesno')
item('rtcpsent', 'Send RTCP Messages', 'settings:SendRTCPMessages', 'dword', 'yesno', value=1)
container('rtpk', 'RTP Keep-alive Settings', ['srkam', 'fsrkam', 'psrkam'])
item('srkam', 'Send RTP Keep-alive Messages', 'settings:SendRTPKeepAliveMessages', 'dword', 'yesno')
item('fsrkam', 'Send RTP Keep-alive Messages Frequency(ms)',
     'settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds', 'dword', lower=1000)
item('psrkam', 'RTP Keep-alive Bogus Payload Type', 'settings:RTPKeepAliveBogusPayloadType', 'dword')

comment('Codecs.')
section('advsystem_settings_codecsettings', label='Codec Settings',
        children=['1cs_g711u', '2cs_g711a', '3cs_gsm', '5cs_iLBC', '6cs_Speex'],
        extra=[('submenu_skip_3cs_gsm', '!1')])
for page, codec, digit, spf in [('1cs_g711u', 'g711u', '1', True), ('2cs_g711a', 'g711a', '2', True),
                                ('3cs_gsm', 'gsm', '3', False), ('5cs_iLBC', 'iLBC', '5', False)]:
    kids = ['%s1cs_%s_enable' % (digit, codec), '%s2cs_%s_MagicNumber' % (digit, codec)]
    if spf:
        kids.append('%s3cs_%s_samplesperframe' % (digit, codec))
    kids += ['%s_DTMFSamplesPerFrame' % codec, '%s_DialPrefixesForceOn' % codec, '%s_DialPrefixesForceOff' % codec]
    container(page, codec, kids)
    item(kids[0], 'Enabled', '%s:Enabled' % codec, 'dword', 'yesno')
    item(kids[1], 'Magic Number', '%s:MagicNumber' % codec, 'dword')
    if spf:
        item(kids[2], 'Samples Per Frame', '%s:SamplesPerFrame' % codec, 'dword')
    item(kids[-3], 'DTMF Samples Per Frame', '%s:DTMFSamplesPerFrame' % codec, 'dword')
    item(kids[-2], 'Dial Prefix Force On', '%s:DialPrefixesForceOn' % codec, 'string')
    item(kids[-1], 'Dial Prefix Force Off', '%s:DialPrefixesForceOff' % codec, 'string')
container('6cs_Speex', 'Speex', ['61cs_Speex_enable', '62cs_Speex_MagicNumber', '63cs_Speex_SpeexQuality',
                                 '64cs_Speex_SpeexComplexity', 'Speex_DialPrefixesForceOn',
                                 'Speex_DialPrefixesForceOff'])
item('61cs_Speex_enable', 'Enabled', 'Speex:Enabled', 'dword', 'yesno')
item('62cs_Speex_MagicNumber', 'Magic Number', 'Speex:MagicNumber', 'dword')
item('63cs_Speex_SpeexQuality', 'Speex Quality', 'Speex:SpeexQuality', 'dword')
item('64cs_Speex_SpeexComplexity', 'Speex Complexity', 'Speex:SpeexComplexity', 'dword', lower=1, upper=10)
item('Speex_DialPrefixesForceOn', 'Dial Prefix Force On', 'Speex:DialPrefixesForceOn', 'string')
item('Speex_DialPrefixesForceOff', 'Dial Prefix Force Off', 'Speex:DialPrefixesForceOff', 'string')
section('_cdec_ord_', label='Codec Order',
        children=['urpcalpc_codec', '_cdec_ord__1', '_cdec_ord__2', '_cdec_ord__3', '_cdec_ord__6', '_cdec_ord__7'],
        extra=[('submenu_skip__cdec_ord__3', '!1')])
item('urpcalpc_codec', 'Use Remote Preferred Codec as Local Preferred Codec',
     'codecs:SDPUseRemotePreferredCodecAsLocalPreferredCode', 'dword', 'yesno')
for sec, codec in [('_cdec_ord__1', 'g711u'), ('_cdec_ord__2', 'g711a'), ('_cdec_ord__3', 'gsm'),
                   ('_cdec_ord__6', 'iLBC'), ('_cdec_ord__7', 'Speex')]:
    item(sec, codec, '%s:Order' % codec, 'dword', lower=1, upper=6)

comment('SIP, STUN and display.')
container('SIP_features', 'SIP Settings',
          ['_regtmout_', 'skasmou', 'fskasmou', 'st_sndcmpsipmsg_', 'usbscsdp_', 'ussiprort_', 'orudds',
           '_spmsgtmout_', '_sipbyemsgtmout_', '_stpsratmout_', '_swraprout_', '_srssma9x_'])
item('_regtmout_', 'Reregister Proxy (s)', 'settings:ReregisterProxyInSeconds', 'dword', lower=60)
item('skasmou', 'Send UDP Keep-alive Messages to Proxy', 'settings:SendUDPKeepAliveMessagesToProxy', 'dword', 'yesno')
item('fskasmou', 'Frequency to Send UDP Keep-alive Messages to Proxy(ms)',
     'settings:FrequencySendUDPKeepAliveMessagesToProxy', 'dword', lower=1000)
item('st_sndcmpsipmsg_', 'Send Compact SIP Messages', 'settings:UseCompactSIPMessages', 'dword', 'yesno')
item('usbscsdp_', 'Send Basic SDP Messages', 'settings:UseBasicSDPMessages', 'dword', 'yesno')
item('ussiprort_', 'Use SIP rport', 'settings:SIPMessagesUseRPort', 'dword', 'yesno')
item('orudds', 'Obey Reverse UDP Rules', 'settings:ObeyReverseUDPForDirectDialSIP', 'dword', 'yesno')
item('_spmsgtmout_', 'Should Timeout SIP Messages After(ms)', 'settings:ShouldTimeOutSIPMessagesAfter', 'dword',
     lower=1000)
item('_sipbyemsgtmout_', 'Should Timeout Bye SIP Messages After(ms)', 'settings:ShouldTimeOutByeSIPMessagesAfter',
     'dword', lower=1000)
item('_stpsratmout_', 'Should Timeout Provisional SIP Replies After(ms)',
     'settings:ShouldTimeOutProvisionalSIPRepliesAfter', 'dword', lower=1000)
item('_swraprout_', 'Should Wait to Resend Request After Provisional Reply(ms)',
     'settings:ShouldWaitToResendRequestAfterProvisionalReply', 'dword', lower=1000)
item('_srssma9x_', 'Should Resend SIP Messages After(ms)', 'settings:ShouldResendSIPMessagesAfter', 'dword')
container('advstun_settings', 'STUN Settings',
          ['srf_stun_resend_frequency', 'sr_stun_retries', 'sdei_discover_internal_ip', 'dni_discover_NAT_ip'])
item('srf_stun_resend_frequency', 'Resend STUN Messages Every(ms)',
     'STUN:ResendSTUNMessagesFrequencyInMilliseconds', 'dword', lower=50)
item('sr_stun_retries', 'Max STUN Message Retries', 'STUN:MaxSTUNMessageRetries', 'dword', lower=1)
item('sdei_discover_internal_ip', 'Discover Local IP Server', 'STUN:DiscoverLocalIPServer', 'string', filt='hostport')
item('dni_discover_NAT_ip', 'Backup Discover NAT IP Server', 'STUN:BackupDiscoverNATIPServer', 'string')
container('display_settings', 'Display Settings',
          ['uisettings__MICAudioMeter', 'uisettings__SpeakAudioMeter', 'uisettings__ShowMICTriangle',
           'uisettings__FlashIncomingCallDisplay', '_1a_dndflashrate_', '_2a_autoconflashrate_',
           '_4a_aaflashrate_', '_9a_updam_', 'uisettings__InactiveGreyness',
           'uisettings__DoNotRepaintGreyMoreFrequentlyThanInMilliseconds',
           'uisettings__DoNotRepaintActiveMoreFrequentlyThanInMilliseconds'])
item('uisettings__MICAudioMeter', 'MIC Audio Meter', 'settings:ShowMicrophoneAudioMeter', 'dword', 'yesno')
item('uisettings__SpeakAudioMeter', 'Speaker Audio Meter', 'settings:ShowSpeakerAudioMeter', 'dword', 'yesno')
item('uisettings__ShowMICTriangle', 'Show Microphone Silence Threshold Bar', 'settings:ShowMicrophoneTriangle',
     'dword', 'yesno')
item('uisettings__FlashIncomingCallDisplay', 'Flash Incoming Call Display(ms)',
     'settings:FlashIncomingCallDisplayInMilliseconds', 'dword', lower=100)
item('_1a_dndflashrate_', 'DND Flashing Rate(ms)', 'settings:DNDFlashingRateInMilliseconds', 'dword')
item('_2a_autoconflashrate_', 'Auto Conference Flashing Rate(ms)',
     'settings:AutoConferenceFlashingRateInMilliseconds', 'dword')
item('_4a_aaflashrate_', 'Auto Answer Flashing Rate(ms)', 'settings:AutoAnswerFlashingRateInMilliseconds', 'dword')
item('_9a_updam_', 'Update Audio Meters(ms)', 'settings:UpdateAudioMetersInMilliseconds', 'dword')
item('uisettings__InactiveGreyness', 'Inactive Greyness (0=off, 1=darkest, 255=lightest)',
     'settings:InactiveGreyness', 'dword', upper=255, more=['noce'])
item('uisettings__DoNotRepaintGreyMoreFrequentlyThanInMilliseconds',
     'Do Not Paint Inactive Greyness More Frequently Than (ms)',
     'settings:DoNotRepaintGreyMoreFrequentlyThanInMilliseconds', 'dword', lower=300, more=['noce'])
item('uisettings__DoNotRepaintActiveMoreFrequentlyThanInMilliseconds',
     'Do Not Paint When Active More Frequently Than (ms)',
     'settings:DoNotRepaintActiveMoreFrequentlyThanInMilliseconds', 'dword', lower=300, more=['noce'])

print('; Generated by genmenus.py beside this file; edit the tables there.')
print('\n'.join(out))
