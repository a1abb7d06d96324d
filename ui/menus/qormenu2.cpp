/*
 * Builds and runs a tree of menu nodes described by ini sections. Each node carries a label, a
 * flag mask, a numeric value or a text, and optionally the name of a setting it mirrors.
 * LoadFromIni builds the tree depth-first from "section:key" entries and nested submenu lists.
 * InvokeSelect acts on the highlighted child: it opens a submenu, runs a command, applies a match,
 * or opens the root's edit box. Edited text comes back through NotifyEditTextUpdated, which clamps
 * the value, stores it and tells the sink. Every node reaches the sink, the shown menu and the
 * visible row count through its root, and each parent's highlighted child and scroll index are
 * kept consistent by ValidateScrollPosition.
 */
#include "ui/menus/qormenu2.h"
#include "foundation/vsascii.h"

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#ifndef WM_MOUSEWHEEL
#define WM_MOUSEWHEEL 0x020Au
#endif
#ifndef WM_KEYDOWN
#define WM_KEYDOWN 0x0100u
#endif
#ifndef WM_CHAR
#define WM_CHAR 0x0102u
#endif
#ifndef WM_LBUTTONDOWN
#define WM_LBUTTONDOWN 0x0201u
#endif
#ifndef WM_LBUTTONDBLCLK
#define WM_LBUTTONDBLCLK 0x0203u
#endif

namespace {

// Pairs a word allowed in a section's "flags" value with the QOR_MENU_ bit it sets.
struct TFlagName {
  const char *name;
  DWORD bit;
};
// QorParseMenuFlags matches these words exactly and case-sensitively. A word not in this table
// adds no bit.
const TFlagName kFlagNames[] = {
    {"dword", QOR_MENU_DWORD},           {"string", QOR_MENU_STRING},
    {"password", QOR_MENU_PASSWORD},     {"edit", QOR_MENU_EDIT},
    {"add", QOR_MENU_ADD},               {"delete", QOR_MENU_DELETE},
    {"command", QOR_MENU_COMMAND},       {"parentmatch", QOR_MENU_PARENTMATCH},
    {"checked", QOR_MENU_CHECKED},       {"childmatch", QOR_MENU_CHILDMATCH},
    {"editselect", QOR_MENU_EDITSELECT}, {"new", QOR_MENU_NEW},
    {"pushtype", QOR_MENU_PUSHTYPE},     {"pushstop", QOR_MENU_PUSHSTOP},
    {"pushvalue", QOR_MENU_PUSHVALUE},   {"boundry", QOR_MENU_BOUNDRY},
    {"nowin32", QOR_MENU_NOWIN32},       {"noce", QOR_MENU_NOCE},
    {"nomac", QOR_MENU_NOMAC},           {"nolinux", QOR_MENU_NOLINUX},
    {"displayproxy", QOR_MENU_DISPLAYPROXY}, {"displayphone", QOR_MENU_DISPLAYPHONE},
    {"displaynumbered", QOR_MENU_DISPLAYNUMBERED}, {"reload", QOR_MENU_RELOAD},
    {"filter", QOR_MENU_FILTER},         {"nostore", QOR_MENU_NOSTORE},
};

// Returns an empty string when s holds only blanks, tabs, CR or LF. Otherwise it keeps the span
// from the first to the last other character, so "  ab \n" becomes "ab".
std::string Trim(const std::string &s) {
  const char *blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos)
    return std::string();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}


// An unsigned number: decimal or "0x" hexadecimal, blanks around allowed, else 0.
DWORD ReadNumber(const std::string &text) {
  std::string t = Trim(text);
  if (t.empty())
    return 0;
  int base = 10;
  size_t start = 0;
  // The prefix counts only when a digit follows it. "0x" alone is read in base 10, so its 'x' ends
  // the read with 0.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t v = 0;
  for (size_t i = start; i < t.size(); ++i) {
    int d;
    char c = t[i];
    // Any character that is not a digit of the base makes the whole number 0, so "12a", "-5" and
    // "1 2" all give 0.
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    else
      return 0;
    // v is at most 0xFFFFFFFF before this step, so v * 16 + 15 still fits in 64 bits. Anything
    // larger saturates, e.g. "4294967296" gives 0xFFFFFFFF.
    v = v * base + d;
    if (v > 0xFFFFFFFFull)
      return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(v);
}

std::string Str(const CVsString &s) { return s.SafeGetStr(); }

}  // namespace

// Splits on commas, trims each word and ORs in the bit of each word found in the table. Empty and
// unknown words add nothing, so "dword, edit,,foo" gives QOR_MENU_DWORD | QOR_MENU_EDIT. The loop
// runs while pos <= size so that the word after the last comma is still read.
DWORD QorParseMenuFlags(const char *text) {
  DWORD mask = 0;
  if (!text)
    return 0;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    if (comma == std::string::npos)
      comma = all.size();
    std::string word = Trim(all.substr(pos, comma - pos));
    for (const auto &f : kFlagNames)
      if (!word.empty() && word == f.name)
        mask |= f.bit;
    pos = comma + 1;
  }
  return mask;
}

// Phone types 0 to 5 map to icons 7 to 12, so type 3 gives 10. Any other type gives 0, which
// PushPhoneTypeIcon ignores.
BYTE QorPhoneTypeIcon(DWORD phoneType) { return phoneType <= 5 ? static_cast<BYTE>(7 + phoneType) : 0; }

// ---------------------------------------------------------------- nodes

CQorMenu2::~CQorMenu2() { DeleteChildren(); }

// The list is swapped out first, so m_children is already empty while each child's destructor
// deletes its own subtree. Highlight and scroll are reset because they referred to the deleted
// children.
void CQorMenu2::DeleteChildren() {
  std::vector<CQorMenu2 *> kids;
  kids.swap(m_children);
  m_pHighlighted = nullptr;
  m_dwScrollIndex = 0;
  for (CQorMenu2 *c : kids)
    delete c;
}

// Only the root holds a sink. A node outside a rooted tree gets null, and callers then skip all
// sink work.
IQorMenu2Sink *CQorMenu2::GetSink() {
  CQorRootMenu2 *root = GetRoot();
  return root ? root->GetSink() : nullptr;
}

void CQorMenu2::ReloadApplicationIniSettings() { ReloadSubtree(); }

// Pre-order: a node re-reads its own setting before any of its descendants do.
void CQorMenu2::ReloadSubtree() {
  ReloadCurrentIniSettings();
  for (CQorMenu2 *c : m_children)
    c->ReloadSubtree();
}

CQorMenu2 *CQorMenu2::GetFirstChild() const { return m_children.empty() ? nullptr : m_children.front(); }
CQorMenu2 *CQorMenu2::GetLastChild() const { return m_children.empty() ? nullptr : m_children.back(); }

// Linear search by pointer among the siblings. A node without a parent reports 0, the same as a
// first child.
size_t CQorMenu2::GetParentIndex() const {
  if (!m_pParent)
    return 0;
  const auto &s = m_pParent->m_children;
  return static_cast<size_t>(std::find(s.begin(), s.end(), this) - s.begin());
}

CQorMenu2 *CQorMenu2::GetPreviousSibling() const {
  if (!m_pParent)
    return nullptr;
  size_t i = GetParentIndex();
  return i > 0 ? m_pParent->m_children[i - 1] : nullptr;
}

CQorMenu2 *CQorMenu2::GetNextSibling() const {
  if (!m_pParent)
    return nullptr;
  size_t i = GetParentIndex();
  return i + 1 < m_pParent->m_children.size() ? m_pParent->m_children[i + 1] : nullptr;
}

CQorMenu2 *CQorMenu2::GetChildAtIndex(size_t i) const { return i < m_children.size() ? m_children[i] : nullptr; }

// Null when the topmost node is not a root menu, for example for a detached subtree or a clone
// that is not yet adopted.
CQorRootMenu2 *CQorMenu2::GetRoot() {
  CQorMenu2 *n = this;
  while (n->m_pParent)
    n = n->m_pParent;
  return n->IsRootMenu() ? static_cast<CQorRootMenu2 *>(n) : nullptr;
}

// Keeps overwriting found while climbing, so it returns the outermost ancestor with any bit of
// mask, not the nearest one. The node itself is never considered.
CQorMenu2 *CQorMenu2::GetParentWithFlagSet(DWORD mask) {
  CQorMenu2 *found = nullptr;
  for (CQorMenu2 *p = m_pParent; p; p = p->m_pParent)
    if (p->m_dwFlags & mask)
      found = p;
  return found;
}

// A node counts as its own ancestor.
bool CQorMenu2::IsAncestorOf(const CQorMenu2 *node) const {
  for (const CQorMenu2 *p = node; p; p = p->m_pParent)
    if (p == this)
      return true;
  return false;
}

// Depth-first pre-order with exact, case-sensitive comparison. The first match wins.
CQorMenu2 *CQorMenu2::SearchChildrenForSection(const std::string &name) {
  if (m_sSection == name)
    return this;
  for (CQorMenu2 *c : m_children)
    if (CQorMenu2 *f = c->SearchChildrenForSection(name))
      return f;
  return nullptr;
}

CQorMenu2 *CQorMenu2::SearchChildrenForSpecialCommandOrFilter(const std::string &name) {
  if (m_sCommandFilter == name)
    return this;
  for (CQorMenu2 *c : m_children)
    if (CQorMenu2 *f = c->SearchChildrenForSpecialCommandOrFilter(name))
      return f;
  return nullptr;
}

// Case-insensitive, and the search starts with this node itself before moving to its parents.
CQorMenu2 *CQorMenu2::SearchParentsForSpecialCommandOrFilter(const std::string &name) {
  for (CQorMenu2 *n = this; n; n = n->m_pParent)
    if (VsEqualNoCase(n->m_sCommandFilter, name))
      return n;
  return nullptr;
}

// Like the search above, but only nodes carrying QOR_MENU_COMMAND can match.
CQorMenu2 *CQorMenu2::FindUpperSpecialCommandMenu(const std::string &name) {
  for (CQorMenu2 *n = this; n; n = n->m_pParent)
    if ((n->m_dwFlags & QOR_MENU_COMMAND) && VsEqualNoCase(n->m_sCommandFilter, name))
      return n;
  return nullptr;
}

// Pre-order successor: the first child, else the next sibling of the nearest node on the path to
// the top that has one. Null after the last node of the tree.
CQorMenu2 *CQorMenu2::GetTabNext() {
  if (!m_children.empty())
    return m_children.front();
  for (CQorMenu2 *n = this; n; n = n->m_pParent)
    if (CQorMenu2 *s = n->GetNextSibling())
      return s;
  return nullptr;
}

// Pre-order predecessor: the deepest last descendant of the previous sibling, else the parent.
CQorMenu2 *CQorMenu2::GetTabPrevious() {
  CQorMenu2 *prev = GetPreviousSibling();
  if (!prev)
    return m_pParent;
  while (!prev->m_children.empty())
    prev = prev->m_children.back();
  return prev;
}

// Overwrites the child's parent without removing it from any earlier parent's list, so a node must
// be orphaned before it is adopted. The scroll check runs even for a null child.
void CQorMenu2::AdoptTail(CQorMenu2 *child) {
  if (child) {
    child->m_pParent = this;
    m_children.push_back(child);
    child->NotifyPaintIfShowing();
  }
  ValidateScrollPosition(false);
}

void CQorMenu2::AdoptHead(CQorMenu2 *child) {
  if (child) {
    child->m_pParent = this;
    m_children.insert(m_children.begin(), child);
    child->NotifyPaintIfShowing();
  }
  ValidateScrollPosition(false);
}

// Inserts before the first child whose label compares greater, using byte-wise, case-sensitive
// order, so equal labels keep their insertion order. "b" added to [a, b, c] lands between b and c.
void CQorMenu2::AdoptAlphabetical(CQorMenu2 *child) {
  if (child) {
    auto it = std::find_if(m_children.begin(), m_children.end(),
                           [&](CQorMenu2 *c) { return c->m_sLabel > child->m_sLabel; });
    child->m_pParent = this;
    m_children.insert(it, child);
    child->NotifyPaintIfShowing();
  }
  ValidateScrollPosition(false);
}

// Ownership passes to the caller, and the node is not deleted. A removed highlight moves to the
// previous sibling; when there is none, ValidateScrollPosition picks the first remaining child.
// The index is taken before m_pParent is cleared, because GetParentIndex needs the parent.
CQorMenu2 *CQorMenu2::Orphan() {
  CQorMenu2 *p = m_pParent;
  if (!p)
    return this;
  if (p->m_pHighlighted == this)
    p->m_pHighlighted = GetPreviousSibling();
  p->m_children.erase(p->m_children.begin() + static_cast<long>(GetParentIndex()));
  m_pParent = nullptr;
  p->ValidateScrollPosition(false);
  p->NotifyPaintIfShowing();
  return this;
}

// Deep copy of the node and its subtree without a parent. QOR_MENU_NEW is cleared on every copy,
// and m_sSection is not copied. The highlight is remapped to the copied child, and found receives
// the copy of target when target lies in this subtree.
CQorMenu2 *CQorMenu2::Clone(const CQorMenu2 *target, CQorMenu2 *&found) const {
  CQorMenu2 *c = new CQorMenu2;
  c->m_dwFlags = m_dwFlags & ~QOR_MENU_NEW;
  c->m_sLabel = m_sLabel;
  c->m_sSetting = m_sSetting;
  c->m_sMatch = m_sMatch;
  c->m_sText = m_sText;
  c->m_dwValue = m_dwValue;
  c->m_dwLowerLimit = m_dwLowerLimit;
  c->m_dwUpperLimit = m_dwUpperLimit;
  c->m_dwStep = m_dwStep;
  c->m_dwScrollIndex = m_dwScrollIndex;
  c->m_sCommandFilter = m_sCommandFilter;
  c->m_sTag = m_sTag;
  c->m_byLeftIcon = m_byLeftIcon;
  c->m_byRightIcon = m_byRightIcon;
  if (this == target)
    found = c;
  for (CQorMenu2 *k : m_children) {
    CQorMenu2 *kc = k->Clone(target, found);
    kc->m_pParent = c;
    c->m_children.push_back(kc);
    if (k == m_pHighlighted)
      c->m_pHighlighted = kc;
  }
  return c;
}

// Appends the copy after the last sibling, then validates scroll positions through the whole
// copied subtree. The copy had no root while it was built. A node without a parent does nothing
// and leaves found unchanged.
void CQorMenu2::CloneAsSibling(const CQorMenu2 *target, CQorMenu2 *&found) {
  if (!m_pParent)
    return;
  CQorMenu2 *c = Clone(target, found);
  m_pParent->AdoptTail(c);
  c->ValidateScrollPosition(true);
}

// Keeps the highlighted child inside the window that starts at the scroll index and spans the
// root's visible rows. With 5 rows, scroll 0 and the highlight at index 7, the scroll becomes 3,
// showing rows 3 to 7. A highlight above the window pulls the scroll up to it. Without a root the
// scroll resets to 0.
void CQorMenu2::ValidateScrollPosition(bool recursive) {
  if (m_children.empty()) {
    m_pHighlighted = nullptr;
    m_dwScrollIndex = 0;
  } else {
    if (!m_pHighlighted)
      m_pHighlighted = m_children.front();
    DWORD p = static_cast<DWORD>(m_pHighlighted->GetParentIndex());
    CQorRootMenu2 *root = GetRoot();
    if (p < m_dwScrollIndex) {
      m_dwScrollIndex = p;
      NotifyPaintIfShowing();
    } else if (root) {
      DWORD r = static_cast<DWORD>(std::max(0, root->GetTotalVisibleRows()));
      if (p >= m_dwScrollIndex + r) {
        m_dwScrollIndex = p + 1 - r;
        NotifyPaintIfShowing();
      }
    } else {
      m_dwScrollIndex = 0;
    }
  }
  if (recursive)
    for (CQorMenu2 *c : m_children)
      c->ValidateScrollPosition(true);
}

// If the parent is the shown menu and the root's edit box belongs to another item, that edit box
// is saved before the highlight moves on.
void CQorMenu2::Highlight() {
  if (!m_pParent)
    return;
  m_pParent->m_pHighlighted = this;
  m_pParent->ValidateScrollPosition(false);
  CQorRootMenu2 *root = GetRoot();
  if (root && root->GetShownMenu() == m_pParent && root->GetEditItem() != this)
    root->SaveEditBox();
  NotifyPaintIfShowing();
}

// With 10 children, scroll 3 and 5 visible rows, 7 rows remain against 5 shown, so the result is
// true.
bool CQorMenu2::HasScrollHiddenDown() {
  CQorRootMenu2 *root = GetRoot();
  if (!root)
    return false;
  long rows = root->GetTotalVisibleRows();
  return rows < static_cast<long>(m_children.size()) - static_cast<long>(m_dwScrollIndex);
}

// Bit 1 means rows are hidden above, bit 2 means rows are hidden below, and 3 means both.
int CQorMenu2::GetArrowType() { return (HasScrollHiddenUp() ? 1 : 0) | (HasScrollHiddenDown() ? 2 : 0); }

// An explicit icon wins, then QOR_MENU_CHECKED gives 1. A PARENTMATCH child then shows 1 when its
// match equals the parent's value, compared case-insensitively: decimal text for a DWORD parent,
// e.g. match "2" against value 2, or the parent's text.
BYTE CQorMenu2::GetLeftIconToShow() const {
  if (m_byLeftIcon)
    return m_byLeftIcon;
  if (m_dwFlags & QOR_MENU_CHECKED)
    return 1;
  if ((m_dwFlags & QOR_MENU_PARENTMATCH) && m_pParent) {
    if (m_pParent->m_dwFlags & QOR_MENU_DWORD)
      return VsEqualNoCase(m_sMatch, std::to_string(m_pParent->m_dwValue)) ? 1 : 0;
    if (m_pParent->m_dwFlags & QOR_MENU_STRING)
      return VsEqualNoCase(m_sMatch, m_pParent->m_sText) ? 1 : 0;
  }
  return 0;
}

// For CHILDMATCH the loop does not stop, so the last marked child's label is used. Proxy and phone
// lookups through the sink come first, then the string or matched text, then the decimal number,
// then the password, masked unless revealPassword is set.
std::string CQorMenu2::GetDisplayValue(bool revealPassword) {
  std::string copy = m_sText;
  bool matched = false;
  if (m_dwFlags & QOR_MENU_CHILDMATCH)
    for (CQorMenu2 *c : m_children)
      if (c->GetLeftIconToShow() == 1 && !c->m_sLabel.empty()) {
        copy = c->m_sLabel;
        matched = true;
      }
  IQorMenu2Sink *sink = GetSink();
  if (m_dwFlags & QOR_MENU_DISPLAYPROXY)
    return sink ? sink->MenuGetProxyDomainNameFromProxyID(m_dwValue) : std::string();
  if (m_dwFlags & QOR_MENU_DISPLAYPHONE)
    return sink ? sink->MenuGetPhoneTypeFromPhoneTypeID(m_dwValue) : std::string();
  if ((m_dwFlags & QOR_MENU_STRING) || matched)
    return copy;
  if (m_dwFlags & QOR_MENU_DWORD)
    return std::to_string(m_dwValue);
  if (m_dwFlags & QOR_MENU_PASSWORD)
    return revealPassword ? copy : std::string("****");
  return std::string();
}

// Repaints only when this node is the shown menu or one of its rows.
void CQorMenu2::NotifyPaintIfShowing() {
  CQorRootMenu2 *root = GetRoot();
  if (!root)
    return;
  CQorMenu2 *shown = root->GetShownMenu();
  if (shown == this || (m_pParent && shown == m_pParent))
    root->NotifyRepaint();
}

// A node is editable when it has the edit flag and either no setting or a setting that
// QorIsIniPermanent does not report as permanent.
bool CQorMenu2::IsEditable() const {
  if (!(m_dwFlags & QOR_MENU_EDIT))
    return false;
  return m_sSetting.empty() || !QorIsIniPermanent(m_sSetting.c_str());
}

bool CQorMenu2::CanSelect() const {
  const CQorMenu2 *h = m_pHighlighted;
  if (!h)
    return false;
  return !h->m_children.empty() || h->IsEditable() ||
         (h->m_dwFlags & (QOR_MENU_COMMAND | QOR_MENU_PARENTMATCH));
}

bool CQorMenu2::CanDelete() const {
  if (!(m_dwFlags & QOR_MENU_DELETE) || (m_dwFlags & QOR_MENU_NEW))
    return false;
  for (const CQorMenu2 *p = m_pParent; p; p = p->m_pParent)
    if (p->m_dwFlags & QOR_MENU_NEW)
      return false;
  return true;
}

// Mirrors the last branch of InvokeSelect, which is the only one that opens the edit box.
bool CQorMenu2::WillSelectInvokeEditBox() const {
  if (!CanSelect())
    return false;
  const CQorMenu2 *h = m_pHighlighted;
  return h->m_children.empty() && !(h->m_dwFlags & (QOR_MENU_COMMAND | QOR_MENU_PARENTMATCH)) &&
         h->IsEditable() && (h->m_dwFlags & (QOR_MENU_DWORD | QOR_MENU_STRING | QOR_MENU_PASSWORD));
}

// The highlighted child decides the action, checked in this order: submenu, command, match, edit
// box. For a match item, this node, not the item, takes the item's match text as its new value,
// and only if this node is editable.
void CQorMenu2::InvokeSelect() {
  if (!CanSelect())
    return;
  CQorMenu2 *item = m_pHighlighted;
  CQorRootMenu2 *root = GetRoot();
  if (!item->m_children.empty()) {
    if (root) {
      ValidateScrollPosition(false);
      root->FocusOnMenu(item);
    }
  } else if (item->m_dwFlags & QOR_MENU_COMMAND) {
    if (IQorMenu2Sink *sink = GetSink())
      sink->MenuInvokeSpecialCommand(item, item->m_sCommandFilter);
  } else if (item->m_dwFlags & QOR_MENU_PARENTMATCH) {
    if (IsEditable())
      NotifyEditTextUpdated(item->m_sMatch);
    item->NotifyPaintIfShowing();
  } else if (item->IsEditable() && (item->m_dwFlags & (QOR_MENU_DWORD | QOR_MENU_STRING | QOR_MENU_PASSWORD))) {
    if (root)
      root->InvokeEditBox(item);
  }
}

// Sets the right icon on this node and each ancestor, up to and including the first one with
// PUSHSTOP. Icon 0 changes nothing.
void CQorMenu2::PushPhoneTypeIcon(BYTE icon) {
  if (!icon)
    return;
  for (CQorMenu2 *n = this; n; n = n->m_pParent) {
    n->m_byRightIcon = icon;
    if (n->m_dwFlags & QOR_MENU_PUSHSTOP)
      break;
  }
}

void CQorMenu2::NotifyEditTextUpdated(const std::string &text) {
  // Match items hold no value of their own; InvokeSelect passes their text to their parent
  // instead.
  if (m_dwFlags & QOR_MENU_PARENTMATCH)
    return;
  std::string t = text;
  IQorMenu2Sink *sink = GetSink();
  // The filter may rewrite t or reject it. A rejection discards the edit.
  if (m_dwFlags & QOR_MENU_FILTER) {
    if (!sink || !sink->MenuProcessSpecialInputFilter(t, m_sCommandFilter))
      return;
  }
  // An edit inside a NEW template, or on the template itself, never changes the template. The
  // outermost template is cloned as a new sibling, and the edit goes to the clone's copy of this
  // node. Clones have NEW cleared, so the recursive call takes the normal path below. It is passed
  // the unfiltered text, and the copied filter runs again there.
  CQorMenu2 *tmpl = GetParentWithFlagSet(QOR_MENU_NEW);
  if (!tmpl && (m_dwFlags & QOR_MENU_NEW))
    tmpl = this;
  if (tmpl) {
    CQorRootMenu2 *root = GetRoot();
    // Remembers the highlighted row so that the same position is highlighted after the clone is
    // added. It falls back to the edited copy when that index is out of range.
    size_t i = GetParentIndex();
    if (root && m_pParent && root->GetShownMenu() == m_pParent && m_pParent->m_pHighlighted)
      i = m_pParent->m_pHighlighted->GetParentIndex();
    CQorMenu2 *found = nullptr;
    tmpl->CloneAsSibling(this, found);
    if (!found || !found->m_pParent || !root)
      return;
    found->NotifyEditTextUpdated(text);
    CQorMenu2 *parent = found->m_pParent;
    CQorMenu2 *h = parent->GetChildAtIndex(i);
    (h ? h : found)->Highlight();
    root->FocusOnMenu(parent);
    return;
  }
  // The filtered text is first passed to the parent, and this node then stores it as well.
  if (m_dwFlags & QOR_MENU_PUSHVALUE) {
    if (!m_pParent)
      return;
    m_pParent->NotifyEditTextUpdated(t);
  }
  if (!sink)
    return;
  // The outermost BOUNDRY ancestor, or this node, is marked as changed. Inside a boundary, reload
  // requests to the sink are left out.
  CQorMenu2 *boundary = GetParentWithFlagSet(QOR_MENU_BOUNDRY);
  if (!boundary && (m_dwFlags & QOR_MENU_BOUNDRY))
    boundary = this;
  if (boundary)
    boundary->m_dwFlags |= QOR_MENU_CHANGED_MARK;

  // Parse, clamp, then snap down onto the step grid that starts at the lower limit. With limits 10
  // to 100 and step 5, "23" becomes 20, "abc" reads as 0 and is clamped to 10, and 1000 becomes
  // 100. With step 7, 1000 becomes 100 and then 94.
  if (m_dwFlags & QOR_MENU_DWORD) {
    DWORD old = m_dwValue;
    DWORD v = ReadNumber(t);
    if (v < m_dwLowerLimit)
      v = m_dwLowerLimit;
    if (v > m_dwUpperLimit)
      v = m_dwUpperLimit;
    // Steps count from the lower limit; a step of 0 counts as 1.
    DWORD step = m_dwStep ? m_dwStep : 1;
    if (v >= m_dwLowerLimit && (v - m_dwLowerLimit) % step != 0)
      v = m_dwLowerLimit + step * ((v - m_dwLowerLimit) / step);
    m_dwValue = v;
    if (v != old) {
      m_dwFlags &= ~QOR_MENU_EDITSELECT;
      if (!m_sSetting.empty()) {
        QorSetIniDWORD(m_sSetting.c_str(), v, false);
        if (!boundary)
          sink->MenuNotifyReloadSettings();
      }
      sink->MenuChanged(this);
    }
    // The icon is pushed even when the value did not change.
    if (m_dwFlags & QOR_MENU_PUSHTYPE)
      PushPhoneTypeIcon(QorPhoneTypeIcon(m_dwValue));
  }
  // String and password share this loop, so a node with both flags runs it twice. m_sText is
  // assigned before the comparison.
  for (int kind = 0; kind < 2; ++kind) {
    DWORD bit = kind == 0 ? QOR_MENU_STRING : QOR_MENU_PASSWORD;
    if (!(m_dwFlags & bit))
      continue;
    std::string old = m_sText;
    m_sText = t;
    if (old == t)
      continue;
    m_dwFlags &= ~QOR_MENU_EDITSELECT;
    if (!m_sSetting.empty()) {
      const char *mirrorFrom = kind == 0 ? "general:Username" : "general:Password";
      const char *mirror = kind == 0 ? "corvix:CorvixUsername" : "corvix:CorvixPassword";
      if (kind == 0)
        QorSetIniString(m_sSetting.c_str(), t.c_str(), false);
      else
        QorSetIniPassword(m_sSetting.c_str(), t.c_str(), false);
      // When this node edits the general username or password and the auto-set option is on, the
      // value is also copied to the mirror key, but only if the two differ.
      if (m_sSetting == mirrorFrom && QorGetIniBool("settings:AutoSetCorvixAccount", false)) {
        std::string cur = kind == 0 ? Str(QorGetIniString(mirror, "")) : Str(QorGetIniPassword(mirror, ""));
        if (cur != t) {
          if (kind == 0)
            QorSetIniString(mirror, t.c_str(), false);
          else
            QorSetIniPassword(mirror, t.c_str(), false);
        }
      }
      // Only a stored setting asks the system to reload.
      if (!boundary)
        sink->MenuNotifyReloadSettings();
    }
    sink->MenuChanged(this);
  }
}

// The current values serve as defaults, so a missing key leaves the value in memory unchanged.
void CQorMenu2::ReloadCurrentIniSettings() {
  if (m_sSetting.empty())
    return;
  const char *key = m_sSetting.c_str();
  if (m_dwFlags & QOR_MENU_DWORD)
    m_dwValue = QorGetIniDWORD(key, m_dwValue);
  if (m_dwFlags & QOR_MENU_STRING)
    m_sText = Str(QorGetIniString(key, m_sText.c_str()));
  if (m_dwFlags & QOR_MENU_PASSWORD)
    m_sText = Str(QorGetIniPassword(key, m_sText.c_str()));
}

void CQorMenu2::ReloadCurrentIniSettingsIfShouldReload() {
  if (m_dwFlags & QOR_MENU_RELOAD)
    ReloadCurrentIniSettings();
}

// Returns false when loading is stopped, when the section's "load" is 0 outside hidden mode, or
// when NOLINUX is set. The caller then deletes the node. QOR_MENU_CHANGED_MARK is stripped, so
// stored flags cannot preset it. Values read from the section are then overridden by the mirrored
// setting.
bool CQorMenu2::LoadFromIni(CQorRootMenu2 *root, const std::string &section, int depth) {
  if (!root || root->StopLoading())
    return false;
  const std::string p = section + ":";
  if (!root->IsHiddenMode() && root->GetIniDWORD(p + "load", 1) == 0)
    return false;
  m_sSection = section;
  m_dwFlags = QorParseMenuFlags(root->GetIniString(p + "flags", "").c_str()) & ~QOR_MENU_CHANGED_MARK;
  if (m_dwFlags & QOR_MENU_NOLINUX)
    return false;
  m_sLabel = root->GetIniString(p + "label", "");
  m_sSetting = root->GetIniString(p + "IniSettingToProcess", "");
  m_sMatch = root->GetIniString(p + "match", "");
  if (m_dwFlags & QOR_MENU_DWORD)
    m_dwValue = root->GetIniDWORD(p + "value", 0);
  if (m_dwFlags & (QOR_MENU_STRING | QOR_MENU_PASSWORD))
    m_sText = root->GetIniString(p + "value", "");
  m_dwLowerLimit = root->GetIniDWORD(p + "LowerLimit", 0);
  m_dwUpperLimit = root->GetIniDWORD(p + "UpperLimit", 0xFFFFFFFFu);
  m_dwStep = root->GetIniDWORD(p + "Step", 1);
  if (m_dwStep == 0)
    m_dwStep = 1;
  m_sCommandFilter = root->GetIniString(p + "command_filter", "");
  m_byLeftIcon = static_cast<BYTE>(root->GetIniDWORD(p + "lefticon", 0) & 0xFF);
  m_byRightIcon = static_cast<BYTE>(root->GetIniDWORD(p + "righticon", 0) & 0xFF);
  ReloadCurrentIniSettings();

  // Children come from a named list section, or from this section when none is named. They are
  // read as submenu1, submenu2 and so on until the first empty entry. "skip" and a nonzero
  // submenu_skip_<name> only pass over one number. Once depth reaches kQorMenuMaxDepth, the node
  // gets no children.
  std::string list = root->GetIniString(p + "submenulist", "");
  if (list.empty())
    list = section;
  const std::string lp = list + ":";
  // A list that names one of the items being read, or nests too deep, ends here.
  std::string lower = section;
  for (auto &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-cased path of sections being read blocks a child that names one of them, so loops in
  // the ini cannot recurse.
  root->m_loadPath.push_back(lower);
  for (unsigned n = 1; depth < kQorMenuMaxDepth; ++n) {
    if (root->StopLoading())
      break;
    std::string child = root->GetIniString(lp + "submenu" + std::to_string(n), "");
    if (VsEqualNoCase(child, "skip"))
      continue;
    if (child.empty())
      break;
    if (root->GetIniDWORD(lp + "submenu_skip_" + child, 0) != 0)
      continue;
    std::string childLower = child;
    for (auto &c : childLower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(root->m_loadPath.begin(), root->m_loadPath.end(), childLower) != root->m_loadPath.end())
      continue;
    CQorMenu2 *node = new CQorMenu2;
    if (!node->LoadFromIni(root, child, depth + 1)) {
      delete node;
      continue;
    }
    AdoptTail(node);
    // The icon comes from this node's own value, not the child's, and is pushed onto this node and
    // its ancestors.
    if (node->m_dwFlags & QOR_MENU_PUSHTYPE)
      PushPhoneTypeIcon(QorPhoneTypeIcon(m_dwValue));
    // The parent takes the child's value only for the kinds both of them carry.
    if (node->m_dwFlags & QOR_MENU_PUSHVALUE) {
      DWORD both = node->m_dwFlags & m_dwFlags;
      if (both & QOR_MENU_DWORD)
        m_dwValue = node->m_dwValue;
      if (both & (QOR_MENU_STRING | QOR_MENU_PASSWORD))
        m_sText = node->m_sText;
    }
  }
  // Every exit from the loop reaches this pop, which keeps the load path matched with the push
  // above.
  root->m_loadPath.pop_back();
  return true;
}
