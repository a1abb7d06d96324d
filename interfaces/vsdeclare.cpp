// Walking a declaring class's registration chain.

#include "interfaces/vsdeclare.h"

#include <vector>

HRESULT VsRegisterChain(IVsRegisterProxyDeclare *head, HWND window, uint32_t threadId, void *object) {
  HRESULT result = S_OK;
  for (IVsRegisterProxyDeclare *helper = head; helper; helper = helper->GetNext()) {
    HRESULT one = helper->RegisterProxy(window, threadId, object);
    if (FAILED(one) && SUCCEEDED(result))
      result = one;
  }
  return result;
}

// The helpers live in the object, and unregistering the main interface may
// drop the object's last references (posted to its thread, where it may go
// at once): the chain is read first and the main interface, at its head, is
// unregistered last, after which nothing here touches the object.
void VsUnregisterChain(IVsRegisterProxyDeclare *head) {
  std::vector<IVsRegisterProxyDeclare *> helpers;
  for (IVsRegisterProxyDeclare *helper = head; helper; helper = helper->GetNext())
    helpers.push_back(helper);
  for (auto it = helpers.rbegin(); it != helpers.rend(); ++it)
    (*it)->UnregisterProxy();
}
