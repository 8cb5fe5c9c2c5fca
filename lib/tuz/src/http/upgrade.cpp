/* The Upgrade field: the member rule (protocol name, optional "/version"
 * directly attached, members split by commas), the value and field cursors
 * of the shared member-list pattern, and the writers. */
#include <tuz/http_upgrade.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kUpgrade = TUZ_STR_INIT("Upgrade");

/* Protocol and version from `i`; the index after them, or SIZE_MAX. */
size_t protocolRead(xstrview text, size_t i, rimoupgradeitem &item)
{
    const uint8_t *s = u8(text);
    size_t n = text.Size, end = span(s, i, n, kTchar);
    if (end == i)
        return SIZE_MAX;
    item = rimoupgradeitem{sub(text, i, end), xstrview{}};
    if (end < n && s[end] == '/') {
        size_t v = span(s, end + 1, n, kTchar);
        if (v == end + 1)
            return SIZE_MAX;
        item.Version = sub(text, end + 1, v);
        end = v;
    }
    return end;
}

rimonext upgradeRule(xstrview value, size_t &offset, rimoupgradeitem &item)
{
    const uint8_t *s = u8(value);
    size_t n = value.Size, i = span(s, offset, n, kGap);
    if (i == n) {
        offset = n;
        return RIMO_NEXT_END;
    }
    rimoupgradeitem got;
    size_t j = protocolRead(value, i, got);
    if (j == SIZE_MAX || (j = memberEnd(s, j, n)) == SIZE_MAX)
        return RIMO_NEXT_ERROR;
    offset = j;
    item = got;
    return RIMO_NEXT_ITEM;
}

bool itemsSize(const rimoupgradeitem *items, size_t count, size_t &size)
{
    if (!items || !count || count > SIZE_MAX / sizeof *items || !tuzMemRangeValid(items, count * sizeof *items)) {
        tuzRaiseArgument();
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        rimoupgradeitem it = load<rimoupgradeitem>(items + i);
        if (!viewOk(it.Protocol) || !viewOk(it.Version)) {
            tuzRaiseArgument();
            return false;
        }
    }
    size = 0;
    for (size_t i = 0; i < count; ++i) {
        rimoupgradeitem it = load<rimoupgradeitem>(items + i);
        if (!tokenValid(it.Protocol) || (it.Version.Size && !tokenValid(it.Version))) {
            tuzRaiseValue();
            return false;
        }
        if (!grow(size, it.Protocol.Size) || (it.Version.Size && !grow(size, it.Version.Size + 1)) ||
            (i && !grow(size, 2)))
            return false;
    }
    return true;
}

bool itemsTouched(const rimoupgradeitem *items, size_t count, Region r)
{
    if (touches(r, Region{items, count * sizeof *items}))
        return true;
    for (size_t i = 0; i < count; ++i) {
        rimoupgradeitem it = load<rimoupgradeitem>(items + i);
        if (touches(r, region(it.Protocol)) || touches(r, region(it.Version)))
            return true;
    }
    return false;
}

}  // namespace

bool tuz::http::upgradeMembers(xstrview value, size_t &count)
{
    return membersValid(value, MemberRule<rimoupgradeitem>(upgradeRule), &count);
}

extern "C" {

void tuzHttpUpgradeCursorInit(rimoupgradecursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimoupgradecursor{});
}

void tuzHttpUpgradeFieldCursorInit(rimoupgradefieldcursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimoupgradefieldcursor{});
}

bool tuzHttpUpgradeParse(xstrview Text, rimoupgradeitem *pItem)
{
    if (!viewOk(Text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pItem)}, {region(Text)}))
        return false;
    store(pItem, rimoupgradeitem{});
    xstrview t = owsTrim(Text);
    rimoupgradeitem item;
    if (protocolRead(t, 0, item) != t.Size) {
        tuzRaiseValue();
        return false;
    }
    store(pItem, item);
    return true;
}

bool tuzHttpUpgradeValid(xstrview Value)
{
    return memberListCheck(Value, nullptr, MemberRule<rimoupgradeitem>(upgradeRule));
}

bool tuzHttpUpgradeCount(xstrview Value, size_t *pCount)
{
    if (!pCount) {
        tuzRaiseArgument();
        return false;
    }
    return memberListCheck(Value, pCount, MemberRule<rimoupgradeitem>(upgradeRule));
}

rimonext tuzHttpUpgradeNext(xstrview Value, rimoupgradecursor *pCursor, rimoupgradeitem *pItem)
{
    return memberValueNext(Value, pCursor, pItem, MemberRule<rimoupgradeitem>(upgradeRule));
}

rimonext tuzHttpUpgradeFieldNext(const rimofield *pFields, size_t iCount, rimoupgradefieldcursor *pCursor,
                                 rimoupgradeitem *pItem)
{
    return memberFieldNext(pFields, iCount, kUpgrade, pCursor, pItem, MemberRule<rimoupgradeitem>(upgradeRule));
}

bool tuzHttpUpgradeWrite(const rimoupgradeitem *pItems, size_t iCount, void *pOutput, size_t iCapacity,
                         size_t *pSize)
{
    size_t need;
    if (!outputArgs(pOutput, iCapacity, pSize) || !itemsSize(pItems, iCount, need))
        return false;
    return outputFinish(
        pOutput, iCapacity, pSize, need, [&](Region r) { return itemsTouched(pItems, iCount, r); },
        [&](char *out) {
            for (size_t i = 0; i < iCount; ++i) {
                rimoupgradeitem it = load<rimoupgradeitem>(pItems + i);
                out = put(i ? put(out, kListSeparator) : out, it.Protocol);
                if (it.Version.Size)
                    out = put(put(out, TUZ_STR_LITERAL("/")), it.Version);
            }
        });
}

bool tuzHttpUpgradeElementWrite(const rimoupgradeitem *pItem, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return tuzHttpUpgradeWrite(pItem, 1, pOutput, iCapacity, pSize);
}

str tuzHttpUpgradeBuild(const rimoupgradeitem *pItems, size_t iCount, size_t *pSize)
{
    size_t need;
    if (!itemsSize(pItems, iCount, need))
        return nullptr;
    return buildText(
        pSize, [&](Region r) { return itemsTouched(pItems, iCount, r); },
        [&](void *out, size_t cap, size_t *n) { return tuzHttpUpgradeWrite(pItems, iCount, out, cap, n); });
}

}  // extern "C"
