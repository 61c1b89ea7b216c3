// A file that needs a rate converter takes no page fault inside a render call: what the
// converter reads and writes (its coefficient table, its buffers, the code that runs it) is
// brought into memory on the control side when the converter is made. Its own program, so
// that no other test has converted anything in the process before: a first engine plays
// with rates that agree (no converter), so that the engine's own code pages are in, and
// stays alive, so that no memory of it is reused.
#include <gtest/gtest.h>

#include "engine/render_rate_util.h"

namespace {

using namespace render_rate_test;

TEST(RenderRateFaults, ConvertedFilesTakeNoPageFaultInRenders)
{
    test_support::log_capture quiet(TQ_LOG_LEVEL_NONE);
    long faults = 0;
    size_t lines = 0;
    engine_ptr warm = file_engine(48000, 48000);
    play(warm.get(), 48000, 40, &faults, &lines);

    struct fault_case {
        rate_case rates;
        bool deliver_after_role;
    };
    const fault_case cases[] = {
        {{44100, 48000, 44100}, false},                                 // made at the step after the first render
        {{48000, 44100, 48000}, false}, {{48000, 48000, 44100}, false}, // made when the track takes its role
        {{44100, 44100, 48000}, true}, // made when the file arrives for a track heard already
        {{44100, 48000, 44100}, true},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter " << c.rates.param << ", render " << c.rates.render << ", file "
                                        << c.rates.file << (c.deliver_after_role ? ", delivered after the role" : ""));
        engine_ptr e = file_engine(c.rates.param, c.rates.file, c.deliver_after_role);
        faults = 0;
        const std::vector<float> out = play(e.get(), c.rates.render, 40, &faults, &lines);
        EXPECT_EQ(faults, 0);
        bool sounded = false;
        for (float v : out)
            sounded = sounded || v != 0.0f;
        EXPECT_TRUE(sounded);
    }
}

} // namespace
