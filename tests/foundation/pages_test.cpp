// Lazily resident pages: every span reads as zeroes when handed out, a span given back (dirty)
// is reused clean, spans never overlap, and spans past a chunk's worth and large ones work.
// Spans given back leave memory together, in a few calls, and never pile up untrimmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/pages.h"
#include "tests/support.h"
#include "tests/unmap_calls_util.h"

namespace {

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

struct span {
    unsigned char *p;
    size_t bytes;
};

TEST(Pages, SpansAreZeroedDisjointAndReusedClean)
{
    EXPECT_EQ(tq_timeline_pages_map(0), nullptr);
    tq_timeline_pages_unmap(nullptr, 64);

    std::mt19937 rng(7);
    // Sizes from a few bytes to several pages, and two larger than the pool carves: together
    // more than one chunk of the pool's address space.
    std::vector<size_t> sizes;
    for (int k = 0; k < 600; ++k)
        sizes.push_back(1 + rng() % (6 * 4096));
    sizes.push_back(size_t{3} << 20);
    sizes.push_back(size_t{9} << 20);

    std::vector<span> live;
    for (int round = 0; round < 3; ++round) {
        for (size_t bytes : sizes) {
            auto *p = static_cast<unsigned char *>(tq_timeline_pages_map(bytes));
            ASSERT_NE(p, nullptr) << bytes;
            EXPECT_EQ((uintptr_t)p % 4096, 0u);
            ASSERT_TRUE(all_zero(p, bytes)) << "round " << round << ", " << bytes << " bytes";
            // Written whole, so that a span handed out again dirty, or overlapping this one,
            // shows.
            memset(p, 0xA5, bytes);
            live.push_back({p, bytes});
        }
        std::vector<span> sorted = live;
        std::sort(sorted.begin(), sorted.end(), [](const span &a, const span &b) { return a.p < b.p; });
        for (size_t k = 1; k < sorted.size(); ++k)
            ASSERT_LE(sorted[k - 1].p + sorted[k - 1].bytes, sorted[k].p);
        // Half of them back, in a shuffled order, so that the next round reuses freed spans
        // between taken ones.
        std::shuffle(live.begin(), live.end(), rng);
        const size_t keep = live.size() / 2;
        for (size_t k = keep; k < live.size(); ++k)
            tq_timeline_pages_unmap(live[k].p, live[k].bytes);
        live.resize(keep);
    }
    for (const span &s : live) {
        const auto *b = s.p;
        EXPECT_TRUE(std::all_of(b, b + s.bytes, [](unsigned char c) { return c == 0xA5; }));
        tq_timeline_pages_unmap(s.p, s.bytes);
    }
}

TEST(Pages, BringingInKeepsTheContents)
{
    const size_t bytes = 5 * 4096 + 100;
    auto *p = static_cast<unsigned char *>(tq_timeline_pages_map(bytes));
    ASSERT_NE(p, nullptr);
    p[4096 * 2 + 3] = 9;
    tq_timeline_pages_bring_in(p, bytes);
    EXPECT_EQ(p[4096 * 2 + 3], 9);
    p[4096 * 2 + 3] = 0;
    EXPECT_TRUE(all_zero(p, bytes));
    tq_timeline_pages_unmap(p, bytes);
}

// A block about to be written whole comes in with its pages and nothing beyond them, and what
// the pages held stays.
TEST(Pages, BringingInABlockTakesJustItsPages)
{
    const size_t page = 4096, bytes = 8 * page;
    auto *p = static_cast<unsigned char *>(tq_timeline_pages_map(bytes));
    ASSERT_NE(p, nullptr);
    unsigned char *block = p + page + 100;
    const size_t length = 3 * page;
    block[-1] = 7;
    block[length] = 8;
    EXPECT_EQ(test_support::missing_pages(block, length), 2);
    tq_timeline_pages_bring_in_block(block, length);
    EXPECT_EQ(test_support::missing_pages(block, length), 0);
    EXPECT_EQ(test_support::missing_pages(p, page), 1);
    EXPECT_EQ(test_support::missing_pages(p + 5 * page, 3 * page), 3);
    EXPECT_EQ(block[-1], 7);
    EXPECT_EQ(block[length], 8);
    block[-1] = 0;
    block[length] = 0;
    EXPECT_TRUE(all_zero(p, bytes));
    tq_timeline_pages_unmap(p, bytes);
}

// Pages of the spans that are still in memory; a span whose pages went back with their whole
// mapping counts none.
long resident_pages(const std::vector<span> &spans)
{
    long n = 0;
    for (const span &s : spans) {
        const long missing = test_support::missing_pages(s.p, s.bytes);
        if (missing >= 0)
            n += (long)((s.bytes + 4095) / 4096) - missing;
    }
    return n;
}

// A graph's worth of records given back one by one, then trimmed: their pages leave memory,
// in a call or two for the lot rather than one for each.
TEST(Pages, SpansGivenBackLeaveMemoryTogetherAtATrim)
{
    if (!TQ_UNMAP_CALLS_COUNTED)
        GTEST_SKIP() << "the calls are counted on Linux only";
    tq_timeline_pages_trim();
    void *pin = tq_timeline_pages_map(1); // keeps the chunks mapped, so that the pages show
    ASSERT_NE(pin, nullptr);
    std::vector<span> spans;
    for (int k = 0; k < 300; ++k) {
        const size_t bytes = 4096 * (1 + k % 3) - 100;
        auto *p = static_cast<unsigned char *>(tq_timeline_pages_map(bytes));
        ASSERT_NE(p, nullptr);
        memset(p, 0x5A, bytes);
        spans.push_back({p, bytes});
    }
    ASSERT_EQ(resident_pages(spans), 600);
    const int calls = unmap_calls::during([&] {
        for (const span &s : spans)
            tq_timeline_pages_unmap(s.p, s.bytes);
        tq_timeline_pages_trim();
    });
    EXPECT_LE(calls, 4);
    EXPECT_EQ(resident_pages(spans), 0);
    tq_timeline_pages_unmap(pin, 1);
}

// Callers that never trim keep a bounded amount from the system: spans given back between
// spans still held (so that no chunk empties) leave memory once a few megabytes wait.
TEST(Pages, UntrimmedSpansWaitingAreBounded)
{
    tq_timeline_pages_trim();
    constexpr size_t kPage = 4096, kGiven = 7 * kPage;
    std::vector<span> held, given;
    for (int k = 0; k < 1024; ++k) { // 28 MiB given back, 4 MiB held
        auto *a = static_cast<unsigned char *>(tq_timeline_pages_map(kPage));
        auto *b = static_cast<unsigned char *>(tq_timeline_pages_map(kGiven));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        memset(b, 0xC3, kGiven);
        held.push_back({a, kPage});
        given.push_back({b, kGiven});
    }
    for (const span &s : given)
        tq_timeline_pages_unmap(s.p, s.bytes);
    EXPECT_LE(resident_pages(given) * (long)kPage, 16L << 20);
    tq_timeline_pages_trim();
    EXPECT_EQ(resident_pages(given), 0);
    for (const span &s : held)
        tq_timeline_pages_unmap(s.p, s.bytes);
}

} // namespace
