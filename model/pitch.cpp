#include "model/pitch.h"

#include <cmath>
#include <cstdint>

#include "foundation/convert.h"

namespace {

// How far the digit of a degree reaches: digits 0 to 4 raise a note, 5 to 9 lower it by 5
// to 1 tuning steps.
constexpr int kMaxRaise = 4;
constexpr int kMaxLower = 5;

// A step split into its place within the octave and its whole octaves. The split uses
// fmod on the floored step, so a step of any finite size costs the same and never passes
// through an integer conversion.
struct tq_timeline_ladder_pos_ {
    int index;      // 0..count-1
    double octaves; // whole octaves below the step
};

tq_timeline_ladder_pos_ tq_timeline_ladder_split_(double k, int count)
{
    const double n = count;
    double r = std::fmod(k, n);
    if (r < 0)
        r += n;
    // k - r is a whole multiple of n; rounding absorbs the error of huge steps.
    return {(int)r, std::round((k - r) / n)};
}

// Lower and upper value of the segment that starts at index i; the segment above the last
// value ends on the first value one octave up.
void tq_timeline_ladder_segment_(const double *v, int n, double o, int i, double *lo, double *hi)
{
    *lo = v[i];
    *hi = i == n - 1 ? v[0] + o : v[i + 1];
}

int tq_timeline_clamp_len_(int length)
{
    return length < 0 ? 0 : (length > 64 ? 64 : length);
}

int64_t tq_timeline_floor_div_(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

int64_t tq_timeline_mod_(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Folds value down (from above hi) or up (from below lo) by whole octaves in one step: the
// result is the one that repeated subtraction or addition would reach. Infinite distances
// land on the target bound itself, which repetition would never reach.
double tq_timeline_fold_(double value, double a, double b, double octave)
{
    if (!(octave > 0))
        return value;
    const double lo = a < b ? a : b;
    const double hi = a < b ? b : a;
    if (value > hi) {
        const double target = hi < 1000.0 ? hi : 1000.0;
        const double d = value - target;
        double r = target;
        if (std::isfinite(d) && d > 0) {
            const double rem = std::fmod(d, octave);
            if (rem != 0)
                r = target - (octave - rem);
        }
        return r < lo ? lo : r;
    }
    if (value < lo) {
        const double target = lo > -1000.0 ? lo : -1000.0;
        const double d = target - value;
        double r = target;
        if (std::isfinite(d) && d > 0) {
            const double rem = std::fmod(d, octave);
            if (rem != 0)
                r = target + (octave - rem);
        }
        return r > hi ? hi : r;
    }
    return value;
}

} // namespace

double tq_timeline_darray_get_value(const double *values, int count, double octave, double step)
{
    if (count <= 0 || !values || !(octave >= 1.0))
        return 0.0;
    if (count == 1)
        return values[0];
    if (!std::isfinite(step))
        return step;
    const double k = std::floor(step);
    const tq_timeline_ladder_pos_ pos = tq_timeline_ladder_split_(k, count);
    double lo, hi;
    tq_timeline_ladder_segment_(values, count, octave, pos.index, &lo, &hi);
    return lo + (hi - lo) * (step - k) + pos.octaves * octave;
}

double tq_timeline_darray_get_step(const double *values, int count, double octave, double value)
{
    if (count <= 0 || !values || !(octave >= 1.0))
        return 0.0;
    if (count == 1)
        return values[0];
    if (!std::isfinite(value))
        return value;
    const double fr = std::fmod(value, octave);
    double r = fr;
    double octaves = std::round((value - fr) / octave);
    if (r < 0) {
        r += octave;
        octaves -= 1;
        // A remainder just below zero can round up to a whole octave.
        if (r >= octave) {
            r = 0;
            octaves += 1;
        }
    }
    int c = 0;
    while (c < count && !(r < values[c]))
        c++;
    int segment;
    double lo, hi;
    if (c == 0) {
        segment = -1;
        lo = values[count - 1] - octave;
        hi = values[0];
    } else if (c == count) {
        segment = count - 1;
        lo = values[count - 1];
        hi = values[0] + octave;
    } else {
        segment = c - 1;
        lo = values[c - 1];
        hi = values[c];
    }
    // A segment that does not rise has no inside to interpolate in: its index stands for
    // every value it would hold.
    if (!(hi > lo))
        return segment;
    return segment + (r - lo) / (hi - lo) + count * octaves;
}

double tq_timeline_scale_note_to_step(const tq_timeline_scale *scale, double note)
{
    return tq_timeline_darray_get_step(scale->notes, tq_timeline_clamp_len_(scale->length), scale->octave_length, note);
}

double tq_timeline_scale_step_to_note(const tq_timeline_scale *scale, double step)
{
    return tq_timeline_darray_get_value(scale->notes, tq_timeline_clamp_len_(scale->length), scale->octave_length,
                                        step);
}

double tq_timeline_scale_step_to_degree(const tq_timeline_scale *scale, double step)
{
    const int n = tq_timeline_clamp_len_(scale->length);
    const int o = scale->octave_length;
    if (n <= 0 || o <= 0)
        return 0.0;
    if (!std::isfinite(step))
        return step;
    const double k = std::floor(step);
    const tq_timeline_ladder_pos_ pos = tq_timeline_ladder_split_(k, n);
    double lo, hi;
    tq_timeline_ladder_segment_(scale->notes, n, o, pos.index, &lo, &hi);
    return k + (step - k) * (hi - lo) * 0.1;
}

double tq_timeline_scale_note_to_degree(const tq_timeline_scale *scale, double note)
{
    if (tq_timeline_clamp_len_(scale->length) <= 0 || scale->octave_length <= 0)
        return 0.0;
    return tq_timeline_scale_step_to_degree(scale, tq_timeline_scale_note_to_step(scale, note));
}

double tq_timeline_scale_degree_to_note(const tq_timeline_scale *scale, double degree)
{
    if (tq_timeline_clamp_len_(scale->length) <= 0 || scale->octave_length <= 0)
        return 0.0;
    if (!std::isfinite(degree))
        return degree;
    const double k = std::floor(degree);
    return tq_timeline_scale_step_to_note(scale, k) + (degree - k) * 10.0;
}

double tq_timeline_scale_degree_to_step(const tq_timeline_scale *scale, double degree)
{
    return tq_timeline_scale_note_to_step(scale, tq_timeline_scale_degree_to_note(scale, degree));
}

double tq_timeline_scale_step_to_semitone(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning, double step)
{
    return tq_timeline_tuning_note_to_semitone(tuning, tq_timeline_scale_step_to_note(scale, step));
}

double tq_timeline_scale_degree_to_semitone(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                            double degree)
{
    return tq_timeline_tuning_note_to_semitone(tuning, tq_timeline_scale_degree_to_note(scale, degree));
}

double tq_timeline_scale_semitone_to_step(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                          double semitone)
{
    return tq_timeline_scale_note_to_step(scale, tq_timeline_tuning_semitone_to_note(tuning, semitone));
}

double tq_timeline_scale_semitone_to_degree(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                            double semitone)
{
    return tq_timeline_scale_note_to_degree(scale, tq_timeline_tuning_semitone_to_note(tuning, semitone));
}

double tq_timeline_tuning_semitone_to_note(const tq_timeline_tuning *tuning, double semitone)
{
    return tq_timeline_darray_get_step(tuning->semitones, tq_timeline_clamp_len_(tuning->length), 12.0, semitone);
}

double tq_timeline_tuning_note_to_semitone(const tq_timeline_tuning *tuning, double note)
{
    return tq_timeline_darray_get_value(tuning->semitones, tq_timeline_clamp_len_(tuning->length), 12.0, note);
}

double tq_timeline_scale_get_midi_pitch_for_degree(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                                   double degree, double root)
{
    const int n = tq_timeline_clamp_len_(scale->length);
    const int t = tq_timeline_clamp_len_(tuning->length);
    if (n <= 0 || t <= 0 || scale->octave_length <= 0)
        return 0.0;
    if (std::isnan(degree) || std::isnan(root))
        return 0.0;
    // The octave comes from the truncated step, so a degree just below a multiple of the
    // scale length (-0.9 is step 0 lowered) stays in the octave of that step.
    const int64_t k = tq_timeline_double_to_i32(degree);
    const int64_t i = tq_timeline_mod_(k, n);
    double alteration = 0.0;
    if (std::isfinite(degree)) {
        const double a = std::fabs(std::fmod(degree, 1.0) * 10.0);
        alteration = a < 5.0 ? a : a - 10.0;
    }
    const double x = (double)tq_timeline_floor_div_(k, n) * t + scale->notes[i] + alteration;
    const double pitch = tq_timeline_tuning_note_to_semitone(tuning, std::round(x)) + 60.0 + root;
    return pitch >= 0.0 ? pitch : 0.0;
}

double tq_timeline_scale_get_degree_for_midi_pitch(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                                   double pitch, double root)
{
    const int n = tq_timeline_clamp_len_(scale->length);
    const int t = tq_timeline_clamp_len_(tuning->length);
    if (n <= 0 || t <= 0 || scale->octave_length <= 0)
        return 0.0;
    if (std::isnan(pitch) || std::isnan(root))
        return 0.0;
    // The pitch in tuning steps, to the nearest step: truncation would move every pitch
    // below the root's by one step as soon as the root has a fraction.
    const int64_t xi = tq_timeline_double_to_i32(std::floor((pitch - 60.0 - root) / 12.0 * t + 0.5));
    // The octave is the tuning's step count, as the pitch of a degree reads it.
    const int64_t octave = tq_timeline_floor_div_(xi, t);
    const double e = (double)tq_timeline_mod_(xi, t);
    for (int j = 0; j < n; j++)
        if (tq_timeline_double_to_i32(e - scale->notes[j]) == 0)
            return (double)(octave * n + j);
    // The nearest note, the neighbours across the octave's ends included, wins; on equal
    // distance the lower one, so that the note is raised. The digit carries the distance
    // with its sign; as a digit raises a note by at most 4 tuning steps and lowers it by at
    // most 5, a note farther off than that can only be approached.
    int64_t best = 0;
    int64_t best_alt = 0, best_miss = 0, best_dist = 0;
    bool have = false;
    for (int j = -1; j <= n; j++) {
        const double note = scale->notes[tq_timeline_mod_(j, n)] + (double)tq_timeline_floor_div_(j, n) * t;
        // 64 bits: a note far off saturates the distance at the 32-bit ends.
        const int64_t d = tq_timeline_double_to_i32(e - note);
        const int64_t alt = d > kMaxRaise ? kMaxRaise : (d < -kMaxLower ? -kMaxLower : d);
        const int64_t miss = d > alt ? d - alt : alt - d;
        const int64_t dist = d < 0 ? -d : d;
        if (!have || miss < best_miss || (miss == best_miss && dist < best_dist)) {
            have = true;
            best = octave * n + j;
            best_alt = alt;
            best_miss = miss;
            best_dist = dist;
        }
    }
    return (double)best + 0.1 * best_alt;
}

double tq_timeline_scale_limit_degree(const tq_timeline_scale *scale, double min, double max, double degree)
{
    return tq_timeline_fold_(degree, min, max, scale->length);
}

double tq_timeline_scale_limit_midinote(const tq_timeline_scale *scale, double min, double max, double pitch)
{
    return tq_timeline_fold_(pitch, min, max, scale->octave_length);
}
