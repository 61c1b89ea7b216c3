#include "audio/channel.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/pages.h"
#include "foundation/status.h"

namespace {

enum {
    PARAM_AMP = 0,
    PARAM_MUTE = 1,
    PARAM_PHASE_INVERT = 2,
    PARAM_ENV_AMP = 3,
    PARAM_ENV_AMP_STATUS = 4,
    PARAM_NUM_PLUGINS = 5,
    PARAM_AUX_0_SEND = 6,
    NUM_PARAMS = 7,
};

const tq_timeline_param_info tq_audio_channel_param_info_[NUM_PARAMS] = {
    tq_timeline_param_info_float("amp", 0.0, (double)TQ_AUDIO_AMP_MAX, 1.0),
    tq_timeline_param_info_int("mute", 0, 1, 0),
    tq_timeline_param_info_int("phase_invert", 0, 1, 0),
    tq_timeline_param_info_string("env_amp", 0, 1024),
    tq_timeline_param_info_int("env_amp_status", 0, 2, 0),
    // The published range; the list itself holds up to TQ_AUDIO_CHANNEL_MAX_PLUGINS.
    tq_timeline_param_info_int("num_plugins", 0, 1, 0),
    tq_timeline_param_info_float("aux_0_send", 0.0, 1.0, 0.0),
};

tq_audio_channel *as_channel(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_channel *>(c);
}

// 0 .. +12 dB; NaN gives 0.
inline float clamp_gain(float x)
{
    return std::min(std::max(0.0f, x), TQ_AUDIO_AMP_MAX);
}

// The envelope's levels are gains: each point's value into the gain's range.
void clamp_points(tq_envelope *env)
{
    for (int i = 0; i < env->count; ++i)
        env->points[i].value = clamp_gain(env->points[i].value);
}

// The envelope is shared with the render: writers hold the audio context's lock, which the
// render side holds (try-locked) for a whole block.
void env_lock(tq_audio_channel *ch)
{
    if (ch->lock)
        tq_timeline_mutex_lock(ch->lock);
}

void env_unlock(tq_audio_channel *ch)
{
    if (ch->lock)
        tq_timeline_mutex_unlock(ch->lock);
}

void set_ramp(tq_audio_channel *ch, double rate)
{
    const bool ok = std::isfinite(rate) && rate > 0.0;
    ch->inverse_sample_rate = ok ? 1.0 / rate : 0.0;
    ch->ramp_rate = 100.0;
    // A ramp shorter than one frame switches at once (a zero length would never end).
    const int32_t len = tq_timeline_double_to_i32(rate * 0.01);
    ch->ramp_length = len < 1 ? 1 : len;
    ch->ramp_counter = 0;
}

// The render's loops are plain loops over restrict-qualified buffers that the compiler
// vectorises. They keep the order of every operation of the step-by-step form (inputs summed
// one after another, a send's sum before its fader, the gain after the sends), so each sample
// comes out bit for bit the same.
//
// The loops of the settled gain stage, which every channel runs over every frame, are built
// twice on x86-64: for the baseline and for AVX2 (twice the lanes), chosen once by the
// processor. AVX2 brings no fused multiply-add, so both round alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define TQ_CHANNEL_AVX2 1
#define TQ_CHANNEL_TARGET_AVX2 __attribute__((target("avx2")))
const bool have_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
// Off keeps the loops to the baseline on any processor (tests compare both forms).
std::atomic<bool> allow_avx2{true};

void fill(float *__restrict out, int n, float v)
{
    for (int i = 0; i < n; ++i)
        out[i] = v;
}

// Adds M input buffers into dst in one pass, in their order; with Consume each input is left
// zeroed behind the read.
template <int M, bool Consume>
void sum_inputs(float *__restrict dst, float *const *src, int n)
{
    float *__restrict s[M];
    for (int m = 0; m < M; ++m)
        s[m] = src[m];
    for (int i = 0; i < n; ++i) {
        float x = dst[i];
        for (int m = 0; m < M; ++m) {
            x += s[m][i];
            if (Consume)
                s[m][i] = 0.0f;
        }
        dst[i] = x;
    }
}

template <bool Consume>
void sum_some(float *dst, float *const *src, int m, int n)
{
    switch (m) {
    case 1: sum_inputs<1, Consume>(dst, src, n); break;
    case 2: sum_inputs<2, Consume>(dst, src, n); break;
    case 3: sum_inputs<3, Consume>(dst, src, n); break;
    case 4: sum_inputs<4, Consume>(dst, src, n); break;
    default: break;
    }
}

void send_scaled(float *__restrict dst, const float *__restrict src, float v, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] += v * src[i];
}

// The fader scales the whole send buffer, including whatever it already held.
void send_faded(float *__restrict dst, const float *__restrict src, const float *__restrict gain, float v, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = (dst[i] + v * src[i]) * clamp_gain(gain[i]);
}

void apply_gain(float *__restrict buf, const float *__restrict gain, float f, float sign, int n)
{
    for (int i = 0; i < n; ++i)
        buf[i] *= sign * clamp_gain(gain[i] * f);
}

enum { SEND_NONE, SEND_FADED, SEND_SCALED };

// Where the gain stage puts a gained sample: back into the channel's buffer, or added into a
// mix, the channel's buffer then zeroed for the next block.
enum { OUT_IN_PLACE, OUT_MIX };

// The buffers of one pass of the gain stage: the channel's, the fused send's and the mix's.
struct lanes {
    float *b[2];
    float *dst[2];
    float *mix[2];
};

// The gain stage of one buffer while the envelope runs: at most one send, then the output
// gain. The gain of frame i is sign * clamp(g[i] * f): the envelope's gain g times the stable
// mute factor f, with the phase's sign; a post-fader send is scaled by clamp(g[i]).
template <int Send, int Out>
void finish_env(float *__restrict b, float *__restrict dst, float *__restrict mix, const float *__restrict g, float v,
                float f, float sign, int n)
{
    for (int i = 0; i < n; ++i) {
        const float x = b[i];
        if (Send == SEND_FADED)
            dst[i] = (dst[i] + v * x) * clamp_gain(g[i]);
        else if (Send == SEND_SCALED)
            dst[i] += v * x;
        const float y = x * (sign * clamp_gain(g[i] * f));
        if (Out == OUT_MIX) {
            mix[i] += y;
            b[i] = 0.0f;
        } else {
            b[i] = y;
        }
    }
}

// The same with one gain for the whole block, for C buffers in one pass: s is the output
// gain and gf the post-fader send's gain, the values the loop above computes for every frame.
template <int C, int Send, int Out>
TQ_AUDIO_INLINE void finish_const_body(float *__restrict b0, float *__restrict b1, float *__restrict d0,
                                       float *__restrict d1, float *__restrict m0, float *__restrict m1, float s,
                                       float gf, float v, int n)
{
    for (int i = 0; i < n; ++i) {
        const float x0 = b0[i];
        const float x1 = C > 1 ? b1[i] : 0.0f;
        if (Send == SEND_FADED) {
            d0[i] = (d0[i] + v * x0) * gf;
            if (C > 1)
                d1[i] = (d1[i] + v * x1) * gf;
        } else if (Send == SEND_SCALED) {
            d0[i] += v * x0;
            if (C > 1)
                d1[i] += v * x1;
        }
        if (Out == OUT_MIX) {
            m0[i] += x0 * s;
            b0[i] = 0.0f;
            if (C > 1) {
                m1[i] += x1 * s;
                b1[i] = 0.0f;
            }
        } else {
            b0[i] = x0 * s;
            if (C > 1)
                b1[i] = x1 * s;
        }
    }
}

template <int C, int Send, int Out>
void finish_const_base(const lanes &l, float s, float gf, float v, int n)
{
    finish_const_body<C, Send, Out>(l.b[0], l.b[1], l.dst[0], l.dst[1], l.mix[0], l.mix[1], s, gf, v, n);
}

#ifdef TQ_CHANNEL_AVX2
template <int C, int Send, int Out>
TQ_CHANNEL_TARGET_AVX2 void finish_const_avx2(const lanes &l, float s, float gf, float v, int n)
{
    finish_const_body<C, Send, Out>(l.b[0], l.b[1], l.dst[0], l.dst[1], l.mix[0], l.mix[1], s, gf, v, n);
}
#endif

template <int C, int Send, int Out>
void finish_const(const lanes &l, float s, float gf, float v, int n)
{
#ifdef TQ_CHANNEL_AVX2
    if (have_avx2 && allow_avx2.load(std::memory_order_relaxed)) {
        finish_const_avx2<C, Send, Out>(l, s, gf, v, n);
        return;
    }
#endif
    finish_const_base<C, Send, Out>(l, s, gf, v, n);
}

template <int C, int Out>
void finish_const_for(int send, const lanes &l, float s, float gf, float v, int n)
{
    switch (send) {
    case SEND_FADED: finish_const<C, SEND_FADED, Out>(l, s, gf, v, n); break;
    case SEND_SCALED: finish_const<C, SEND_SCALED, Out>(l, s, gf, v, n); break;
    default: finish_const<C, SEND_NONE, Out>(l, s, gf, v, n); break;
    }
}

template <int Out>
void finish_env_for(int send, float *b, float *dst, float *mix, const float *g, float v, float f, float sign, int n)
{
    switch (send) {
    case SEND_FADED: finish_env<SEND_FADED, Out>(b, dst, mix, g, v, f, sign, n); break;
    case SEND_SCALED: finish_env<SEND_SCALED, Out>(b, dst, mix, g, v, f, sign, n); break;
    default: finish_env<SEND_NONE, Out>(b, dst, mix, g, v, f, sign, n); break;
    }
}

// A pass of up to four inputs of one kind (kept or consumed).
struct input_batch {
    float *src[4];
    int m = 0;
    bool consume = false;

    void flush(float *dst, int n)
    {
        if (consume)
            sum_some<true>(dst, src, m, n);
        else
            sum_some<false>(dst, src, m, n);
        m = 0;
    }
    void add(float *dst, float *in, bool take, int n)
    {
        if (m > 0 && take != consume)
            flush(dst, n);
        consume = take;
        src[m++] = in;
        if (m == 4)
            flush(dst, n);
    }
};

// Step 1: every input connection added into the first bc buffers, in order, up to four
// connections a pass. With consume, an input whose source renders before this channel in the
// context (a lower index) is zeroed as it is read: nothing else writes it before the next
// block, and so the context need not clear it. An input that holds +0 only is passed by
// (adding it would change no sample): whether any other was added.
bool gather_inputs(const tq_audio_channel *ch, float **B, int bc, int n, bool consume)
{
    bool added = false;
    for (int k = 0; k < bc; ++k) {
        input_batch batch;
        for (int j = 0; j < ch->input_count; ++j) {
            const tq_audio_connection *in = ch->inputs[j];
            if (k >= in->channels || in->silent)
                continue;
            added = true;
            const bool take = consume && tq_audio_connection_consumed(in, bc);
            const int nn = std::min(n, in->frames);
            if (nn < n) {
                // A shorter connection goes on its own, in its turn.
                batch.flush(B[k], n);
                batch.add(B[k], in->buffers[k], take, nn);
                batch.flush(B[k], nn);
                continue;
            }
            batch.add(B[k], in->buffers[k], take, n);
        }
        batch.flush(B[k], n);
    }
    return added;
}

// Step 2: the sends taken before the plugins.
void send_pre_plugin(const tq_audio_channel *ch, float **B, int bc, int n)
{
    for (int j = 0; j < ch->output_count; ++j) {
        tq_audio_connection *out = ch->outputs[j];
        if (out->mode != TQ_AUDIO_SEND_PRE_PLUGIN)
            continue;
        const float v = clamp_gain(out->volume.load(std::memory_order_relaxed));
        const int kc = std::min(out->channels, bc);
        const int nn = std::min(n, out->frames);
        for (int k = 0; k < kc; ++k)
            send_scaled(out->buffers[k], B[k], v, nn);
    }
}

// Step 4, one send on its own: into its buffers as its mode says, g the gain buffer.
void send_post_plugin(tq_audio_connection *out, float **B, const float *g, int bc, int n)
{
    const float v = clamp_gain(out->volume.load(std::memory_order_relaxed));
    const int kc = std::min(out->channels, bc);
    const int nn = std::min(n, out->frames);
    for (int k = 0; k < kc; ++k) {
        if (out->mode == TQ_AUDIO_SEND_POST_PLUGIN)
            send_scaled(out->buffers[k], B[k], v, nn);
        else
            send_faded(out->buffers[k], B[k], g, v, nn);
    }
}

// The mute factor of the next frame of a running ramp, advancing the ramp.
float ramp_step(tq_audio_channel *ch, uint8_t mute)
{
    const float f = (float)((double)ch->ramp_counter * ch->inverse_sample_rate * ch->ramp_rate);
    if (++ch->ramp_counter >= ch->ramp_length) {
        ch->mute_state = mute;
        ch->ramp_counter = 0;
    }
    return mute ? 1.0f - f : f;
}

// Steps 4 and 5 while a mute ramp runs: the sends, then the gain frame by frame through the
// ramp and the stable factor after it, in place. The gain buffer holds the block's gains.
void finish_ramping(tq_audio_channel *ch, float **B, int bc, int c, int n, uint8_t mute, float sign)
{
    for (int j = 0; j < ch->output_count; ++j)
        if (ch->outputs[j]->mode != TQ_AUDIO_SEND_PRE_PLUGIN)
            send_post_plugin(ch->outputs[j], B, ch->gain, bc, n);
    int i = 0;
    while (i < n && mute != ch->mute_state) {
        const float s = sign * clamp_gain(ch->gain[i] * ramp_step(ch, mute));
        for (int k = 0; k < c; ++k)
            B[k][i] *= s;
        ++i;
    }
    if (i < n) {
        const float f = mute ? 0.0f : 1.0f;
        for (int k = 0; k < c; ++k)
            apply_gain(B[k] + i, ch->gain + i, f, sign, n - i);
    }
}

// Whether a post-plugin send can go in the same pass as the gain: it reaches exactly the
// buffers the gain does, over the whole block.
bool fusable(const tq_audio_connection *out, int bc, int c, int n)
{
    return std::min(out->channels, bc) == c && out->frames >= n;
}

// The post-plugin send that goes in the gain's pass (the first fusable one), or nullptr.
tq_audio_connection *fused_send(const tq_audio_channel *ch, int bc, int c, int n)
{
    for (int j = 0; j < ch->output_count; ++j) {
        tq_audio_connection *out = ch->outputs[j];
        if (out->mode != TQ_AUDIO_SEND_PRE_PLUGIN && fusable(out, bc, c, n))
            return out;
    }
    return nullptr;
}

// Whether the block needs the gain buffer although the envelope does not run: for a mute
// ramp, or for a post-fader send that cannot go in the gain's pass.
bool needs_gain_buffer(const tq_audio_channel *ch, const tq_audio_connection *fused, uint8_t mute)
{
    if (mute != ch->mute_state)
        return true;
    for (int j = 0; j < ch->output_count; ++j) {
        const tq_audio_connection *out = ch->outputs[j];
        if (out != fused && out->mode != TQ_AUDIO_SEND_PRE_PLUGIN && out->mode != TQ_AUDIO_SEND_POST_PLUGIN)
            return true;
    }
    return false;
}

// Steps 4 and 5 with the mute settled: the fused send in the gain's pass, every other
// post-plugin send on its own before it (each send has buffers of its own, so their order
// does not matter). Without Env every gain is the amp and the gain buffer is not filled: the
// caller sees to it that no send then needs it.
template <bool Env>
void finish_settled(tq_audio_channel *ch, tq_audio_connection *fused, float **B, float **mix, int bc, int c, int n,
                    float amp, float f, float sign)
{
    for (int j = 0; j < ch->output_count; ++j) {
        tq_audio_connection *out = ch->outputs[j];
        if (out != fused && out->mode != TQ_AUDIO_SEND_PRE_PLUGIN)
            send_post_plugin(out, B, ch->gain, bc, n);
    }
    int send = SEND_NONE;
    float v = 0.0f;
    if (fused) {
        send = fused->mode == TQ_AUDIO_SEND_POST_PLUGIN ? SEND_SCALED : SEND_FADED;
        v = clamp_gain(fused->volume.load(std::memory_order_relaxed));
    }
    if (Env) {
        for (int k = 0; k < c; ++k) {
            float *dst = fused ? fused->buffers[k] : nullptr;
            if (mix)
                finish_env_for<OUT_MIX>(send, B[k], dst, mix[k], ch->gain, v, f, sign, n);
            else
                finish_env_for<OUT_IN_PLACE>(send, B[k], dst, nullptr, ch->gain, v, f, sign, n);
        }
        return;
    }
    const float s = sign * clamp_gain(amp * f), gf = clamp_gain(amp);
    for (int k = 0; k < c; k += 2) {
        const bool two = k + 1 < c;
        lanes l = {{B[k], two ? B[k + 1] : nullptr}, {}, {}};
        if (fused) {
            l.dst[0] = fused->buffers[k];
            l.dst[1] = two ? fused->buffers[k + 1] : nullptr;
        }
        if (mix) {
            l.mix[0] = mix[k];
            l.mix[1] = two ? mix[k + 1] : nullptr;
        }
        if (two && mix)
            finish_const_for<2, OUT_MIX>(send, l, s, gf, v, n);
        else if (two)
            finish_const_for<2, OUT_IN_PLACE>(send, l, s, gf, v, n);
        else if (mix)
            finish_const_for<1, OUT_MIX>(send, l, s, gf, v, n);
        else
            finish_const_for<1, OUT_IN_PLACE>(send, l, s, gf, v, n);
    }
}

// Whether the first n samples of the c buffers are all +0 (a negative zero is kept: it would
// come out of the gain stage with its sign).
bool zeroes(float *const *B, int c, int n)
{
    uint32_t bits = 0;
    for (int k = 0; k < c; ++k)
        for (int i = 0; i < n; ++i) {
            uint32_t b;
            memcpy(&b, &B[k][i], sizeof b);
            bits |= b;
        }
    return bits == 0;
}

// The channel's render. With mix the gained output of the first c buffers is added into mix
// instead of being stored in B, and every own buffer is left zeroed.
int render(tq_audio_channel *ch, uint32_t frames, uint32_t channels, float **B, double sample_rate, float **mix)
{
    // The gain buffer holds block_size frames and the own buffers two channels: never more.
    const int n = (int)std::min<uint64_t>(frames, ch->unit.block_size);
    if (n < 1 || !B)
        return 0;
    ch->changed.store(1, std::memory_order_relaxed);
    const bool own = B == ch->buffers;
    const int c = (int)std::min<uint32_t>(channels, (uint32_t)ch->buffer_count);
    const int bc = own ? ch->buffer_count : c;

    const float amp = ch->amp.load(std::memory_order_relaxed);
    // The envelope runs only once triggered; until then every gain of the block is the amp.
    const bool env = ch->envelope.active && ch->envelope.count > 0;
    if (env) {
        const float reached = tq_envelope_render(&ch->envelope, n, ch->gain, amp);
        // Only a running envelope moves the amp; storing back an unchanged amp could undo a
        // set made by the control thread in the meantime.
        ch->amp.store(reached, std::memory_order_relaxed);
    }

    const bool gathered = gather_inputs(ch, B, bc, n, mix != nullptr);
    send_pre_plugin(ch, B, bc, n);
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_render(&ch->plugins[j]->unit, (uint32_t)n, (uint32_t)c, B, sample_rate);

    const uint8_t mute = ch->mute.load(std::memory_order_relaxed) ? 1 : 0;
    // Nothing to hear (a graph whose notes have not come yet, a send nothing reaches): with a
    // steady gain, every send and the mix would only have +0 added (or be scaled from +0), and
    // the own buffers are zeroed already. The gain stage is left out, and the sends are marked
    // so that their destinations and the context pass them by; a pre-plugin send is silent
    // when no input was added before it.
    if (mix && !env && mute == ch->mute_state && zeroes(B, bc, n)) {
        for (int j = 0; j < ch->output_count; ++j)
            ch->outputs[j]->silent = ch->outputs[j]->mode != TQ_AUDIO_SEND_PRE_PLUGIN || !gathered;
        return 0;
    }
    for (int j = 0; j < ch->output_count; ++j)
        ch->outputs[j]->silent = 0;
    const float sign = ch->phase_invert.load(std::memory_order_relaxed) ? -1.0f : 1.0f;
    tq_audio_connection *fused = fused_send(ch, bc, c, n);
    bool gains = env;
    if (!gains && needs_gain_buffer(ch, fused, mute)) {
        fill(ch->gain, n, amp);
        gains = true;
    }
    int zeroed = 0; // own buffers the gain stage left zeroed
    if (mute != ch->mute_state) {
        finish_ramping(ch, B, bc, c, n, mute, sign);
        for (int k = 0; mix && k < c; ++k)
            sum_inputs<1, false>(mix[k], &B[k], n);
    } else {
        const float f = mute ? 0.0f : 1.0f;
        if (gains)
            finish_settled<true>(ch, fused, B, mix, bc, c, n, amp, f, sign);
        else
            finish_settled<false>(ch, fused, B, mix, bc, c, n, amp, f, sign);
        zeroed = mix ? c : 0;
    }
    for (int k = zeroed; mix && k < ch->buffer_count; ++k)
        memset(B[k], 0, sizeof(float) * (size_t)n);
    return 0;
}

int channel_render_(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **B, double sample_rate)
{
    return render(reinterpret_cast<tq_audio_channel *>(unit), frames, channels, B, sample_rate, nullptr);
}

void channel_set_sample_rate_(tq_audio_unit *unit, double rate)
{
    tq_audio_channel *ch = reinterpret_cast<tq_audio_channel *>(unit);
    set_ramp(ch, rate);
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_set_sample_rate(&ch->plugins[j]->unit, rate);
    tq_envelope_set_sample_rate(&ch->envelope, rate);
}

// The gain and the two buffers of size frames in one mapping, into block (unchanged on
// failure); its pages are written at once when the channel's are already in memory.
struct channel_block {
    float *gain;
    float **buffers;
    size_t bytes;
};

int make_block(const tq_audio_channel *ch, uint32_t size, channel_block *block)
{
    if (size > (uint32_t)INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const size_t frames = size > 0 ? size : 1;
    // Each part starts on a 64-byte line, as the allocator's blocks did.
    const size_t part = (frames * sizeof(float) + 63) & ~(size_t)63;
    float **buffers = (float **)calloc(2, sizeof(float *));
    char *pages = static_cast<char *>(tq_timeline_pages_map(3 * part));
    if (!buffers || !pages) {
        free(buffers);
        tq_timeline_pages_unmap(pages, 3 * part);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (ch->block_resident)
        memset(pages, 0, 3 * part);
    buffers[0] = reinterpret_cast<float *>(pages + part);
    buffers[1] = reinterpret_cast<float *>(pages + 2 * part);
    *block = channel_block{reinterpret_cast<float *>(pages), buffers, 3 * part};
    return 0;
}

void free_block(tq_audio_channel *ch)
{
    free(ch->buffers);
    tq_timeline_pages_unmap(ch->gain, ch->block_bytes);
    ch->buffers = nullptr;
    ch->buffer_count = 0;
    ch->gain = nullptr;
    ch->block_bytes = 0;
}

void take_block(tq_audio_channel *ch, const channel_block &block)
{
    ch->gain = block.gain;
    ch->buffers = block.buffers;
    ch->buffer_count = 2;
    ch->block_bytes = block.bytes;
}

// Every new buffer is allocated before any old one is given up, so a failure leaves the
// channel whole at its old size.
int channel_set_block_size_(tq_audio_unit *unit, uint32_t size)
{
    tq_audio_channel *ch = reinterpret_cast<tq_audio_channel *>(unit);
    channel_block block;
    const int rc = make_block(ch, size, &block);
    if (rc < 0)
        return rc;
    free_block(ch);
    take_block(ch, block);
    // A plugin that cannot follow keeps its old size and guards its own render.
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_set_block_size(&ch->plugins[j]->unit, size);
    return 0;
}

} // namespace

int tq_audio_channel_init(tq_audio_channel *channel, uint32_t block_size, double sample_rate)
{
    memset((void *)channel, 0, sizeof *channel);
    int rc = tq_audio_unit_init(&channel->unit);
    if (rc < 0)
        return rc;
    channel->amp.store(1.0f, std::memory_order_relaxed);
    channel->amp_default = 1.0f;
    channel->unit.sample_rate = sample_rate;
    channel->unit.block_size = block_size;
    strcpy(channel->unit.name, "channel");
    channel->unit.component.kind = TQ_TIMELINE_COMPONENT_KIND_OTHER;
    channel->unit.ops.render = channel_render_;
    channel->unit.ops.sample_rate_changed = channel_set_sample_rate_;
    channel->unit.ops.block_size_changed = channel_set_block_size_;
    channel->unit.component.ops.get_param_value = tq_audio_channel_get_param_value_;
    channel->unit.component.ops.set_param_value = tq_audio_channel_set_param_value_;
    rc = tq_timeline_component_use_const_table(&channel->unit.component, tq_audio_channel_param_info_, NUM_PARAMS);
    if (rc < 0)
        goto fail;
    rc = tq_envelope_init(&channel->envelope, TQ_ENVELOPE_DEFAULT_CAPACITY, sample_rate);
    if (rc < 0)
        goto fail;
    {
        channel_block block;
        rc = make_block(channel, block_size, &block);
        if (rc < 0)
            goto fail;
        take_block(channel, block);
    }
    set_ramp(channel, sample_rate);
    return 0;
fail:
    tq_audio_channel_deinit(channel);
    return rc < 0 ? rc : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

void tq_audio_channel_deinit(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->plugin_count; ++j) {
        tq_audio_plugin_deinit(channel->plugins[j]);
        free(channel->plugins[j]);
    }
    free(channel->plugins);
    channel->plugins = nullptr;
    channel->plugin_count = 0;
    free_block(channel);
    tq_audio_unit_deinit(&channel->unit);
    tq_envelope_deinit(&channel->envelope);
}

void tq_audio_channel_reset(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_reset(&channel->plugins[j]->unit);
    tq_audio_channel_clear(channel);
    channel->amp.store(channel->amp_default, std::memory_order_relaxed);
    tq_envelope_clear(&channel->envelope);
    channel->changed.store(0, std::memory_order_relaxed);
}

void tq_audio_channel_silence(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_silence(&channel->plugins[j]->unit);
    // The first silence brings the gain and buffers in, so that no render faults them. They
    // have not been written since they were mapped: they read as zeroes already. Their pages
    // are read once as well, whoever brought them in, so that the render's first access to
    // each does not pay for it (see tq_audio_pages_touch).
    if (!channel->block_resident && channel->gain) {
        tq_timeline_pages_bring_in(channel->gain, channel->block_bytes);
        channel->block_resident = 1;
    }
    tq_audio_pages_touch(channel->gain, channel->block_bytes);
    tq_audio_channel_clear(channel);
}

void tq_audio_channel_clear(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->input_count; ++j) {
        const tq_audio_connection *in = channel->inputs[j];
        for (int k = 0; k < in->channels && in->buffers && in->frames > 0; ++k)
            memset(in->buffers[k], 0, sizeof(float) * (size_t)in->frames);
    }
    for (int j = 0; j < channel->output_count; ++j) {
        const tq_audio_connection *out = channel->outputs[j];
        for (int k = 0; k < out->channels && out->buffers && out->frames > 0; ++k)
            memset(out->buffers[k], 0, sizeof(float) * (size_t)out->frames);
    }
    for (int k = 0; k < channel->buffer_count; ++k)
        memset(channel->buffers[k], 0, sizeof(float) * (size_t)channel->unit.block_size);
}

int tq_audio_channel_render_mix(tq_audio_channel *channel, uint32_t frames, uint32_t channels, float **mix,
                                double sample_rate)
{
    return render(channel, frames, channels, channel->buffers, sample_rate, mix);
}

int tq_audio_channel_append_plugin(tq_audio_channel *channel, tq_audio_plugin *plugin)
{
    if (!channel->plugins) {
        channel->plugins = (tq_audio_plugin **)calloc(TQ_AUDIO_CHANNEL_MAX_PLUGINS, sizeof(tq_audio_plugin *));
        if (!channel->plugins)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (channel->plugin_count >= TQ_AUDIO_CHANNEL_MAX_PLUGINS)
        return TQ_TIMELINE_ERR_FULL;
    channel->plugins[channel->plugin_count++] = plugin;
    return 0;
}

int tq_audio_channel_append_output(tq_audio_channel *channel, tq_audio_connection *connection)
{
    if (channel->output_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS)
        return TQ_TIMELINE_ERR_FULL;
    channel->outputs[channel->output_count++] = connection;
    return 0;
}

int tq_audio_channel_append_input(tq_audio_channel *channel, tq_audio_connection *connection)
{
    if (channel->input_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS)
        return TQ_TIMELINE_ERR_FULL;
    channel->inputs[channel->input_count++] = connection;
    return 0;
}

void tq_audio_channel_send_note_on(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                   uint32_t velocity)
{
    channel->changed.store(1, std::memory_order_relaxed);
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_send_note_on(&channel->plugins[j]->unit, delay, reserved, note, velocity);
}

void tq_audio_channel_send_note_off(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                    uint32_t velocity)
{
    channel->changed.store(1, std::memory_order_relaxed);
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_send_note_off(&channel->plugins[j]->unit, delay, reserved, note, velocity);
}

bool tq_audio_channel_allow_avx2(bool allow)
{
    allow_avx2.store(allow, std::memory_order_relaxed);
#ifdef TQ_CHANNEL_AVX2
    return allow && have_avx2;
#else
    return false;
#endif
}

float tq_audio_gain_clamp(double v)
{
    return v > 0.0 ? (v < (double)TQ_AUDIO_AMP_MAX ? (float)v : TQ_AUDIO_AMP_MAX) : 0.0f;
}

float tq_audio_level(double db)
{
    // Far below hearing, minus infinity and NaN are silence.
    if (!(db > -1000.0))
        return 0.0f;
    return tq_audio_gain_clamp(tq_audio_dbamp(db < (double)TQ_AUDIO_LEVEL_MAX_DB ? (float)db : TQ_AUDIO_LEVEL_MAX_DB));
}

void tq_audio_channel_fade(tq_audio_channel *channel, int frames, float from, float to)
{
    channel->changed.store(1, std::memory_order_relaxed);
    tq_envelope_set_fade(&channel->envelope, frames, tq_audio_gain_clamp(from), tq_audio_gain_clamp(to));
    tq_envelope_trigger(&channel->envelope, 0, true);
}

int tq_audio_channel_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    tq_audio_channel *ch = as_channel(c);
    switch (i) {
    case PARAM_AMP: return tq_timeline_param_put_f64(buf, size, (double)ch->amp.load(std::memory_order_relaxed));
    case PARAM_MUTE: return tq_timeline_param_put_i64(buf, size, ch->mute.load(std::memory_order_relaxed) ? 1 : 0);
    case PARAM_PHASE_INVERT:
        return tq_timeline_param_put_i64(buf, size, ch->phase_invert.load(std::memory_order_relaxed) ? 1 : 0);
    case PARAM_ENV_AMP: {
        env_lock(ch);
        const int n = tq_envelope_get_str(&ch->envelope, (char *)buf, buf ? size : 0);
        env_unlock(ch);
        return n;
    }
    case PARAM_ENV_AMP_STATUS: {
        env_lock(ch);
        const int64_t status = !tq_envelope_is_active(&ch->envelope)    ? 0
                               : tq_envelope_is_released(&ch->envelope) ? 2
                                                                        : 1;
        env_unlock(ch);
        return tq_timeline_param_put_i64(buf, size, status);
    }
    case PARAM_NUM_PLUGINS: return tq_timeline_param_put_i64(buf, size, ch->plugin_count);
    case PARAM_AUX_0_SEND:
        if (ch->output_count < 1)
            return TQ_TIMELINE_ERR_UNSUPPORTED;
        return tq_timeline_param_put_f64(buf, size, (double)ch->outputs[0]->volume.load(std::memory_order_relaxed));
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

int tq_audio_channel_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    tq_audio_channel *ch = as_channel(c);
    ch->changed.store(1, std::memory_order_relaxed);
    int64_t iv = 0;
    double fv = 0.0;
    switch (i) {
    case PARAM_AMP:
        if (tq_timeline_param_get_f64(buf, size, &fv) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        // Under the lock, so that a block in flight cannot store its envelope's level over it.
        // Stored as set, so that it reads back so; the render limits every gain it applies
        // (clamp_gain). NaN and the infinities are limited here, as they always were.
        env_lock(ch);
        ch->amp.store(std::isfinite(fv) ? (float)std::clamp(fv, -(double)FLT_MAX, (double)FLT_MAX)
                                        : tq_audio_gain_clamp(fv),
                      std::memory_order_relaxed);
        tq_envelope_stop(&ch->envelope);
        env_unlock(ch);
        return 0;
    case PARAM_MUTE:
        if (tq_timeline_param_get_i64(buf, size, &iv) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->mute.store(iv != 0, std::memory_order_relaxed);
        return 0;
    case PARAM_PHASE_INVERT:
        if (tq_timeline_param_get_i64(buf, size, &iv) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->phase_invert.store(iv != 0, std::memory_order_relaxed);
        return 0;
    case PARAM_ENV_AMP: {
        env_lock(ch);
        const int rc = tq_envelope_set_str(&ch->envelope, (const char *)buf, buf ? size : 0);
        clamp_points(&ch->envelope);
        env_unlock(ch);
        return rc;
    }
    case PARAM_ENV_AMP_STATUS: {
        if (tq_timeline_param_get_i64(buf, size, &iv) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        int rc = 0;
        env_lock(ch);
        if (iv == 2)
            rc = tq_envelope_release(&ch->envelope, 0) ? 1 : 0;
        else if (iv == 1)
            rc = tq_envelope_trigger(&ch->envelope, 0, true) ? 1 : 0;
        else
            tq_envelope_stop(&ch->envelope);
        env_unlock(ch);
        return rc;
    }
    case PARAM_NUM_PLUGINS: return TQ_TIMELINE_ERR_UNSUPPORTED;
    case PARAM_AUX_0_SEND:
        if (ch->output_count < 1)
            return TQ_TIMELINE_ERR_UNSUPPORTED;
        if (tq_timeline_param_get_f64(buf, size, &fv) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->outputs[0]->volume.store(tq_audio_gain_clamp(fv), std::memory_order_relaxed);
        return 0;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}
