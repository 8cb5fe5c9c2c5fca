// Byte buffers: growth, self-aliasing sources, Write's zero-filled gap, exact
// Remove ranges, and adopting or handing over heap blocks without ever
// leaving a block owned twice or by nobody.
#include <tuz/buffer.h>
#include <tuz/memory.h>

#include <string>

#include "tuz/containers/container_test_util.h"

namespace {

using BufferTest = ContainerTest;

std::string text(const xbuffer &b) { return std::string((const char *)b.Data, b.Size); }
xbytesview view(const std::string &s) { return xbytesview{(const uint8_t *)s.data(), s.size()}; }

TEST_F(BufferTest, ReserveFollowsTheArrayGrowth)
{
    xbuffer b = {};
    ASSERT_TRUE(tuzBufferReserve(&b, 1));
    EXPECT_EQ(b.Capacity, 8u);
    ASSERT_TRUE(tuzBufferReserve(&b, 9));
    EXPECT_EQ(b.Capacity, 20u);
    EXPECT_EQ((uintptr_t)b.Data % 16, 0u);
    tuzBufferReset(&b);
    EXPECT_EQ(b.Data, nullptr);
    EXPECT_EQ(b.Capacity, 0u);
}

TEST_F(BufferTest, OwnBytesAsSourceSurviveReallocation)
{
    xbuffer b = {};
    ASSERT_TRUE(tuzBufferAppend(&b, view("abcdefgh")));
    ASSERT_EQ(b.Capacity, 8u);
    ASSERT_TRUE(tuzBufferAppend(&b, xbytesview{b.Data + 4, 4}));
    EXPECT_EQ(text(b), "abcdefghefgh");
    ASSERT_TRUE(tuzBufferInsert(&b, 2, xbytesview{b.Data, 4}));
    EXPECT_EQ(text(b), "ababcdcdefghefgh");
    ASSERT_TRUE(tuzBufferAssign(&b, xbytesview{b.Data + 10, 3}));
    EXPECT_EQ(text(b), "ghe");
    ASSERT_TRUE(tuzBufferWrite(&b, 2, xbytesview{b.Data, 3}));
    EXPECT_EQ(text(b), "ghghe");
    // Spare capacity is not content.
    EXPECT_FALSE(tuzBufferAppend(&b, xbytesview{b.Data + 4, 4}));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzBufferAppend(&b, xbytesview{nullptr, 1}));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(text(b), "ghghe");
    tuzBufferUnit(&b);
}

// Random runs of the four copying operations with sources taken from the
// buffer's own bytes (before, after and across the insertion point, with and
// without reallocation) must match a plain string model.
TEST_F(BufferTest, OwnSourcesMatchAStringModel)
{
    uint32_t seed = 11;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 100; round++) {
        xbuffer b = {};
        std::string model;
        for (int op = 0; op < 150; op++) {
            unsigned kind = next() % 5;
            if (model.empty() || kind == 0) {
                std::string add(1 + next() % 20, char('a' + next() % 26));
                ASSERT_TRUE(tuzBufferAppend(&b, view(add)));
                model += add;
                continue;
            }
            size_t off = next() % model.size(), len = 1 + next() % (model.size() - off);
            xbytesview own{b.Data + off, len};
            std::string copy = model.substr(off, len);
            if (kind == 1) {
                ASSERT_TRUE(tuzBufferAppend(&b, own));
                model += copy;
            } else if (kind == 2) {
                size_t at = next() % (model.size() + 1);
                ASSERT_TRUE(tuzBufferInsert(&b, at, own));
                model.insert(at, copy);
            } else if (kind == 3) {
                size_t at = next() % (model.size() + 5);
                ASSERT_TRUE(tuzBufferWrite(&b, at, own));
                if (at + len > model.size())
                    model.resize(at + len, '\0');
                model.replace(at, len, copy);
            } else {
                ASSERT_TRUE(tuzBufferAssign(&b, own));
                model = copy;
            }
            if (model.size() > 3000) {
                tuzBufferClear(&b);
                model.clear();
            }
            ASSERT_EQ(text(b), model) << "round " << round << " op " << op;
        }
        tuzBufferUnit(&b);
    }
}

TEST_F(BufferTest, WriteExtendsWithZeros)
{
    xbuffer *b = tuzBufferFrom(view("abcd"));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(tuzBufferWrite(b, 10, view("xyz")));
    EXPECT_EQ(text(*b), std::string("abcd\0\0\0\0\0\0xyz", 13));
    ASSERT_TRUE(tuzBufferWrite(b, 1, view("BC")));
    EXPECT_EQ(text(*b).substr(0, 4), "aBCd");
    EXPECT_FALSE(tuzBufferWrite(b, SIZE_MAX, view("q")));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(b->Size, 13u);
    tuzBufferDestroy(b);
}

TEST_F(BufferTest, RangesAreExact)
{
    xbuffer *b = tuzBufferFrom(view("hello"));
    struct Case {
        size_t offset, count;
        bool ok;
    } cases[] = {{0, 0, false}, {4, 2, false}, {5, 1, false}, {4, 1, true}, {0, 2, true}};
    std::string expect = "hello";
    for (const Case &c : cases) {
        EXPECT_EQ(tuzBufferRemove(b, c.offset, c.count), c.ok) << c.offset << "," << c.count;
        if (c.ok)
            expect.erase(c.offset, c.count);
        else
            EXPECT_EQ(takePreset(), Preset::Index);
        EXPECT_EQ(text(*b), expect);
    }
    ASSERT_TRUE(tuzBufferInsert(b, b->Size, view("!")));
    EXPECT_EQ(text(*b), "ll!");
    EXPECT_FALSE(tuzBufferInsert(b, b->Size + 1, view("?")));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(tuzBufferAdd(b, 0), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    bytes gap = tuzBufferInsertSpace(b, 1, 2);
    ASSERT_NE(gap, nullptr);
    memcpy(gap, "--", 2);
    ASSERT_TRUE(tuzBufferAppendByte(b, '.'));
    EXPECT_EQ(text(*b), "l--l!.");
    tuzBufferDestroy(b);
}

TEST_F(BufferTest, TrimResizeAndClear)
{
    xbuffer b = {};
    ASSERT_TRUE(tuzBufferReserve(&b, 20));
    ASSERT_TRUE(tuzBufferTrim(&b));
    EXPECT_EQ(b.Data, nullptr);
    ASSERT_TRUE(tuzBufferResize(&b, 5));
    EXPECT_EQ(text(b), std::string(5, '\0'));
    ASSERT_TRUE(tuzBufferResize(&b, 2));
    EXPECT_EQ(b.Capacity, 8u);
    ASSERT_TRUE(tuzBufferTrim(&b));
    EXPECT_EQ(b.Capacity, 2u);
    tuzBufferClear(&b);
    EXPECT_EQ(b.Size, 0u);
    EXPECT_EQ(tuzBufferView(&b).Size, 0u);
    tuzBufferUnit(&b);
}

TEST_F(BufferTest, BrokenBuffersAreRefused)
{
    EXPECT_FALSE(tuzBufferAppendByte(nullptr, 1));
    EXPECT_EQ(takePreset(), Preset::Argument);
    uint8_t raw[32];
    struct Case {
        xbuffer b;
    } cases[] = {{{nullptr, 0, 4}}, {{raw, 5, 4}}, {{(bytes)((uintptr_t)raw | 1), 0, 4}}};
    for (Case &c : cases) {
        EXPECT_FALSE(tuzBufferAppendByte(&c.b, 1));
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_EQ(tuzBufferView(&c.b).Data, nullptr);
        EXPECT_EQ(takePreset(), Preset::State);
    }
}

TEST_F(BufferTest, TakeHandsTheBlockOver)
{
    xbuffer b = {};
    size_t size = 9, capacity = 9;
    EXPECT_EQ(tuzBufferTake(&b, &size, &capacity), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(capacity, 0u);

    ASSERT_TRUE(tuzBufferAppend(&b, view("data")));
    EXPECT_EQ(tuzBufferTake(&b, &b.Size, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzBufferTake(&b, &size, &size), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    bytes block = tuzBufferTake(&b, &size, &capacity);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(capacity, 8u);
    EXPECT_EQ(b.Data, nullptr);
    tuzFree(block);
}

TEST_F(BufferTest, SetTakeAdoptsOnlySoundBlocks)
{
    xbuffer b = {};
    ASSERT_TRUE(tuzBufferAppend(&b, view("old")));
    bytes block = (bytes)tuzMalloc(32);
    memcpy(block, "new!", 4);
    bytes slot = block;

    bytes odd = block + 1;
    EXPECT_FALSE(tuzBufferSetTake(&b, &odd, 0, 8));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzBufferSetTake(&b, &slot, 10, 4));
    EXPECT_EQ(takePreset(), Preset::Argument);
    bytes same = b.Data;
    EXPECT_FALSE(tuzBufferSetTake(&b, &same, 1, b.Capacity));
    EXPECT_EQ(takePreset(), Preset::Argument);
    // The slot would be cleared after adoption: it may not be the buffer's own field.
    EXPECT_FALSE(tuzBufferSetTake(&b, &b.Data, 1, 8));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(text(b), "old");
    EXPECT_EQ(slot, block);

    ASSERT_TRUE(tuzBufferSetTake(&b, &slot, 4, 32));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(text(b), "new!");
    EXPECT_EQ(b.Capacity, 32u);
    tuzBufferUnit(&b);

    bytes empty = nullptr;
    xbuffer *made = tuzBufferCreateTake(&empty, 0, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Data, nullptr);
    tuzBufferDestroy(made);
    bytes bad = (bytes)tuzMalloc(16);
    bytes keep = bad;
    EXPECT_EQ(tuzBufferCreateTake(&bad, 20, 16), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(bad, keep);
    tuzFree(bad);
}

}  // namespace

namespace {

TEST_F(BufferTest, DecodesHexAndBase64IntoNewBuffers)
{
    xbuffer *b = tuzBufferFromHex(TUZ_STR_LITERAL(""), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Size, 0u);
    tuzBufferDestroy(b);
    b = tuzBufferFromHex(TUZ_STR_LITERAL("00ff7A"), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(*b), std::string("\x00\xff\x7a", 3));
    tuzBufferDestroy(b);
    EXPECT_EQ(tuzBufferFromHex(TUZ_STR_LITERAL("abc"), 0), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.codec");
    EXPECT_EQ(tuzErrorCode(e), XCODEC_ERROR_HEX_FORMAT);
    tuzClearError();

    b = tuzBufferFromBase64(TUZ_STR_LITERAL("aGVsbG8="), nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(*b), "hello");
    tuzBufferDestroy(b);
    EXPECT_EQ(tuzBufferFromBase64(TUZ_STR_LITERAL("aGVsbG8"), nullptr), nullptr);
    e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), XCODEC_ERROR_BASE64_FORMAT);
}

}  // namespace
