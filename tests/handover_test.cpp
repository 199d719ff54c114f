// SPDX-License-Identifier: MIT
// The hand-over between the thread that unpacks an archive and the one that analyses what
// comes out: everything put is taken, in order; a putter waits while too much is held; and
// a taker that gives up lets a waiting putter go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform.h"

namespace qvl {
namespace {

struct Shared {
    platform::Handover handover{64};
    std::vector<std::string> taken;
    std::atomic<std::size_t> held_most{0};
    std::atomic<std::size_t> put_bytes{0};
    std::atomic<std::size_t> taken_bytes{0};
    bool abandon_early = false;
};

void run(Shared& shared, int items) {
    struct Context {
        Shared& s;
        int items;
    } context{shared, items};
    platform::run_on_two_threads(
        [](void* raw, int which) {
            auto& c = *static_cast<Context*>(raw);
            ASSERT_LT(which, 2) << "no second thread";
            if (which == 0) {
                for (int k = 0; k < c.items; ++k) {
                    c.s.handover.put("item" + std::to_string(k), std::string(16, 'x'));
                    c.s.put_bytes += 16;
                }
                c.s.handover.close();
                return;
            }
            std::string name;
            std::string bytes;
            while (c.s.handover.take(name, bytes)) {
                c.s.taken_bytes += bytes.size();
                // What was put and not yet taken, this one included.
                const std::size_t held = c.s.put_bytes - c.s.taken_bytes + bytes.size();
                if (held > c.s.held_most) c.s.held_most = held;
                c.s.taken.push_back(name);
                if (c.s.abandon_early && c.s.taken.size() == 2) {
                    c.s.handover.abandon();
                    return;
                }
            }
        },
        &context);
}

TEST(Handover, EverythingPutIsTakenInOrderWithinTheBound) {
    Shared shared;
    run(shared, 200);
    ASSERT_EQ(shared.taken.size(), 200U);
    for (int k = 0; k < 200; ++k) EXPECT_EQ(shared.taken[k], "item" + std::to_string(k));
    // 64 bytes held at most, and the one just taken; never all 200 items (3200 bytes).
    EXPECT_LE(shared.held_most.load(), 64U + 16U);
}

TEST(Handover, ATakerThatGivesUpLetsThePutterFinish) {
    Shared shared;
    shared.abandon_early = true;
    run(shared, 200);  // would wait for ever on a full hand-over
    EXPECT_EQ(shared.taken.size(), 2U);
}

}  // namespace
}  // namespace qvl
