// Prints the compiled interface identifiers and registration names, one a
// line, for tests/interfaces/check_identifiers.py to compare with the table.
#include "interfaces/vsproxies.h"

#include <stdio.h>

namespace {

// Prints the fields in lowercase hex, with the eight trailing bytes run together into one word.
void Print(const char *name, const _GUID &g) {
  printf("IID %s %08x %04x %04x ", name, unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3));
  for (unsigned char b : g.Data4)
    printf("%02x", b);
  printf("\n");
}

template <class X>
void PrintName(const char *name) {
  // Interfaces with no registration name get no NAME line.
  if (const char *registered = CVsInterfaceInfo<X>::RegistrationName())
    printf("NAME %s %s\n", name, registered);
}

}  // namespace

int main() {
// Each interface gets an IID line, plus a NAME line when it has a registration name; IUnknown is
// printed alone, with no name lookup.
#define IFACE(X)                 \
  Print(#X, IID_##X);            \
  PrintName<X>(#X);
  Print("IUnknown", IID_IUnknown);
  IFACE(IVsReference)
  IFACE(IVsLifeTime)
  IFACE(IVsTimerSink)
  IFACE(IVsConnectionSink)
  IFACE(IQorSIPProtocol)
  IFACE(IQorSIPUI)
  IFACE(IQorSMSManagerSink)
  IFACE(IQorRTPManager)
  IFACE(IQorAudioManager)
  IFACE(IQorCodecManager)
  IFACE(IQorHTTPCalls)
  IFACE(IQorCorvix)
  IFACE(IQorPellam)
#undef IFACE
  return 0;
}
