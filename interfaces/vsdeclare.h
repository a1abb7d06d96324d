// How a class declares the interfaces it implements: for each one a reference
// helper that answers QueryInterface, an embedded proxy, and a registration
// helper that binds the proxy to the class's thread.
//
//   class CQorPellam : public CVsLifeTime, public IVsTimerSink, public IQorPellam, ... {
//     VS_DECLARE_INTERFACE(CQorPellam, IVsTimerSink)
//     VS_DECLARE_INTERFACE(CQorPellam, IQorPellam)
//    public:
//     CQorPellam() : VS_DECLARED(CQorPellam, IVsTimerSink), VS_DECLARED(CQorPellam, IQorPellam) {}
//   };
//
// The class declares `IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;`
// before its first declared interface. Declarations made later are consulted first by QueryInterface and come
// first in the registration chain, so a class answers before its bases.
#pragma once

#include "interfaces/vsproxies.h"
#include "foundation/vslifetime.h"

#include <type_traits>

class IVsRegisterProxyDeclare {
 public:
  virtual HRESULT RegisterProxy(HWND window, uint32_t threadId, void *object) = 0;
  virtual HRESULT UnregisterProxy() = 0;
  IVsRegisterProxyDeclare *GetNext() const { return m_pNext; }

 protected:
  explicit IVsRegisterProxyDeclare(IVsRegisterProxyDeclare **head) : m_pNext(*head) { *head = this; }
  ~IVsRegisterProxyDeclare() = default;

 private:
  IVsRegisterProxyDeclare *m_pNext;
};

// The reference part of a declaring object: a component's CVsLifeTime base,
// or the object's own CVsReference.
template <class D>
IVsReference *VsReferenceOf(D *object) {
  return static_cast<IVsReference *>(static_cast<CVsReference *>(object));
}

// The X part of a declaring object; its IVsReference is the reference part.
template <class X, class D>
struct CVsPartOf {
  static X *Get(D *object) { return static_cast<X *>(object); }
};
template <class D>
struct CVsPartOf<IVsReference, D> {
  static IVsReference *Get(D *object) { return VsReferenceOf(object); }
};

// Walks a declaring class's registration chain from the first helper.
HRESULT VsRegisterChain(IVsRegisterProxyDeclare *head, HWND window, uint32_t threadId, void *object);
void VsUnregisterChain(IVsRegisterProxyDeclare *head);

// One declared interface X of class D: its reference helper, its proxy and
// its registration helper. Made in that order, so the helper is linked in
// front of the object's chain and the registration helper at the front of
// the class's own chain.
template <class D, class X>
class CVsDeclaredInterface {
 public:
  typedef typename CVsInterfaceInfo<X>::Proxy Proxy;

  // Answers the interface's identifier with the object's X part.
  class ReferenceHelper final : public IUnknown {
   public:
    explicit ReferenceHelper(D *object) : m_pObject(object) {}
    HRESULT QueryInterface(const _GUID &iid, void **out) override {
      if (!out || iid != CVsInterfaceInfo<X>::Iid())
        return E_NOINTERFACE;
      VsReferenceOf(m_pObject)->Reference();
      *out = CVsPartOf<X, D>::Get(m_pObject);
      return S_OK;
    }
    ULONG AddRef() override { return ULONG(VsReferenceOf(m_pObject)->Reference()); }
    ULONG Release() override { return ULONG(VsReferenceOf(m_pObject)->Unreference()); }

   private:
    D *m_pObject;
  };

  // Binds the embedded proxy to the thread; the main interface (the one with
  // a registration name) is also listed by name and enters the object as a
  // lifetime instance.
  class RegisterHelper final : public IVsRegisterProxyDeclare {
   public:
    RegisterHelper(IVsRegisterProxyDeclare **head, Proxy *proxy) : IVsRegisterProxyDeclare(head), m_pProxy(proxy) {}
    HRESULT RegisterProxy(HWND window, uint32_t threadId, void *object) override {
      D *owner = static_cast<D *>(object);
      if (!owner)
        return E_INVALIDARG;
      const char *name = CVsInterfaceInfo<X>::RegistrationName();
      CVsLifeTime *lifetime = nullptr;
      if constexpr (std::is_base_of<CVsLifeTime, D>::value)
        lifetime = name ? static_cast<CVsLifeTime *>(owner) : nullptr;
      return VsGetCVsProxyRegistrar()->RegisterManager(name, window, threadId, CVsPartOf<X, D>::Get(owner),
                                                       VsReferenceOf(owner), m_pProxy, static_cast<X *>(m_pProxy),
                                                       lifetime);
    }
    HRESULT UnregisterProxy() override {
      if (const char *name = CVsInterfaceInfo<X>::RegistrationName())
        VsGetCVsProxyRegistrar()->UnregisterManager(name);
      return S_OK;
    }

   private:
    Proxy *m_pProxy;
  };

  CVsDeclaredInterface(D *object, IVsRegisterProxyDeclare **head)
      : m_tReferenceHelper(object), m_tRegister(head, &m_tProxy) {
    static_cast<CVsReference *>(object)->PushReferenceHelper(&m_tReferenceHelper, &m_tNode);
  }
  Proxy *GetProxy() { return &m_tProxy; }
  X *GetProxyInterface() { return static_cast<X *>(&m_tProxy); }
  RegisterHelper *GetRegisterHelper() { return &m_tRegister; }

  CVsDeclaredInterface(const CVsDeclaredInterface &) = delete;
  CVsDeclaredInterface &operator=(const CVsDeclaredInterface &) = delete;

 private:
  ReferenceHelper m_tReferenceHelper;
  CVsReference::STVsReferenceHelperNode m_tNode{nullptr, nullptr};
  Proxy m_tProxy;
  RegisterHelper m_tRegister;
};

// The names a declaring class gets for interface X: the reference helper
// _D_X_ReferenceHelper, the registration helper CVsProxy_RegisterX and the
// member m_tDeclaredX that holds them with the proxy. The class keeps the
// head of its own registration chain in m_pRegisterChain.
#define VS_DECLARE_INTERFACE(D, X)                                                      \
 public:                                                                                \
  typedef CVsDeclaredInterface<D, X>::ReferenceHelper _##D##_##X##_ReferenceHelper;     \
  typedef CVsDeclaredInterface<D, X>::RegisterHelper CVsProxy_Register##X;              \
  CVsDeclaredInterface<D, X> m_tDeclared##X;

#define VS_DECLARED(D, X) m_tDeclared##X(this, &m_pRegisterChain)
