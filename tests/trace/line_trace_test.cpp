/*
 * Tests LineTrace, the event ring the UART model records into. Recording happens only while
 * enabled. A full ring drops its oldest events and keeps the rest in time order. clear empties the
 * ring, and record calls from two threads at once lose nothing.
 */
#include "trace/line_trace.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix {
namespace {

using Kind = TraceEvent::Kind;

TEST(LineTrace, RecordsNothingUntilEnabled) {
    LineTrace trace;
    EXPECT_FALSE(trace.enabled());
    trace.record(Kind::DtrRaised, 1);
    EXPECT_TRUE(trace.events().empty());
    trace.enable(true);
    trace.record(Kind::ByteStart, 2, 'x');
    const auto events = trace.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::ByteStart);
    EXPECT_EQ(events[0].timeNs, 2);
    EXPECT_EQ(events[0].byte, 'x');
    trace.enable(false);
    trace.record(Kind::ByteEnd, 3, 'x');
    EXPECT_EQ(trace.events().size(), 1u);  // kept, but no longer growing
}

TEST(LineTrace, FullRingKeepsTheNewestInOrder) {
    LineTrace trace;
    trace.enable(true, 4);
    for (int t = 0; t < 10; ++t) trace.record(Kind::ByteEnd, t);
    const auto events = trace.events();
    ASSERT_EQ(events.size(), 4u);
    // Ten events go into a ring of four, with times 0 to 9, so only 6, 7, 8 and 9 remain, oldest
    // first.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i].timeNs, 6 + i);
    // clear leaves the trace enabled, so the record that follows still lands.
    trace.clear();
    EXPECT_TRUE(trace.events().empty());
    trace.record(Kind::ByteEnd, 42);
    ASSERT_EQ(trace.events().size(), 1u);
    EXPECT_EQ(trace.events()[0].timeNs, 42);
}

TEST(LineTrace, RecordsFromSeveralThreadsWithoutLoss) {
    LineTrace trace;
    trace.enable(true);
    constexpr int kEach = 5000;
    auto writer = [&](Kind kind) {
        for (int i = 0; i < kEach; ++i) trace.record(kind, i);
    };
    std::thread a(writer, Kind::ByteStart);
    std::thread b(writer, Kind::ByteEnd);
    a.join();
    b.join();
    const auto events = trace.events();
    // The default capacity must hold all 10,000 events, so no eviction can hide a lost write.
    ASSERT_EQ(events.size(), 2u * kEach);
    std::int64_t lastStart = -1, lastEnd = -1;
    for (const auto& e : events) {
        // The two threads may interleave freely, but each kind's times must run 0, 1, 2 and so on
        // with no gap or reordering.
        std::int64_t& last = e.kind == Kind::ByteStart ? lastStart : lastEnd;
        EXPECT_EQ(e.timeNs, last + 1);  // each thread's events in its own order
        last = e.timeNs;
    }
}

}  // namespace
}  // namespace tarvix
