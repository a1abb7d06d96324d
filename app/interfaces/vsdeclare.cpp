// Walking a declaring class's registration chain.

#include "app/interfaces/vsdeclare.h"

// Calls RegisterProxy on every helper reached through GetNext, even after one fails, and returns
// the first failure, or S_OK when all succeed or the chain is empty.
HRESULT VsRegisterChain(IVsRegisterProxyDeclare *head, HWND window, uint32_t threadId, void *object) {
  HRESULT result = S_OK;
  for (IVsRegisterProxyDeclare *helper = head; helper; helper = helper->GetNext()) {
    HRESULT one = helper->RegisterProxy(window, threadId, object);
    if (FAILED(one) && SUCCEEDED(result))
      result = one;
  }
  return result;
}

// Unregisters every helper in GetNext order; a null head does nothing.
void VsUnregisterChain(IVsRegisterProxyDeclare *head) {
  for (IVsRegisterProxyDeclare *helper = head; helper; helper = helper->GetNext())
    helper->UnregisterProxy();
}
