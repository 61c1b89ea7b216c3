// Mixer channel render cost per stereo frame at 48 kHz with one post-fader send.
#include <benchmark/benchmark.h>

#include <cstring>

#include "audio/channel.h"

static void BM_ChannelWithSend(benchmark::State &state)
{
    const uint32_t block = (uint32_t)state.range(0);
    tq_audio_channel ch;
    tq_audio_channel_init(&ch, block, 48000.0);
    tq_audio_connection send;
    // Zeroed first so that every field not set below starts at zero.
    memset((void *)&send, 0, sizeof send);
    send.volume = 0.5f;
    send.mode = TQ_AUDIO_SEND_POST_FADER;
    send.channels = 2;
    send.frames = (int32_t)block;
    send.buffers = tq_audio_buffer_alloc(2, (int)block, nullptr);
    tq_audio_channel_append_output(&ch, &send);
    ch.amp = 0.8f;
    for (auto _ : state) {
        // The render writes its result back into ch.buffers, so the input is refilled with 0.25 on
        // each iteration.
        for (int k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < block; ++i)
                ch.buffers[k][i] = 0.25f;
        tq_audio_unit_render(&ch.unit, block, 2, ch.buffers, 48000.0);
        tq_audio_channel_clear(&ch);
        benchmark::DoNotOptimize(ch.buffers[0]);
    }
    // kIsRate divides the frame count by the elapsed seconds and kInvert turns that into seconds
    // per frame; for example, 256 frames in 10 us gives about 39 ns.
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The channel is deinitialised before the send's buffers are freed, because the channel was
    // handed the send by address.
    tq_audio_channel_deinit(&ch);
    tq_audio_buffer_free(send.buffers, 2);
}
BENCHMARK(BM_ChannelWithSend)->Arg(256)->Arg(1024);

BENCHMARK_MAIN();
