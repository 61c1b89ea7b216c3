// Conversions between the five ways the engine names a pitch:
//   step      a real position on a scale, counted in scale notes from the root;
//   degree    a step whose first decimal digit counts tuning steps of alteration
//             (2.1 is the third note raised by one tuning step);
//   note      a value in tuning steps above the root (what a scale's notes hold);
//   semitone  a position in twelve-tone semitones (what a tuning's values hold);
//   MIDI      a semitone number where 60 is the root's octave.
// All functions are pure, allocate nothing and never fail: an empty scale or tuning gives
// 0. A tuning's octave is always 12 semitones here.
#ifndef TQ_MODEL_PITCH_H
#define TQ_MODEL_PITCH_H

#include "model/double_array.h"
#include "model/scale.h"
#include "model/tuning.h"

double tq_timeline_scale_note_to_step(const tq_timeline_scale *scale, double note);
double tq_timeline_scale_step_to_note(const tq_timeline_scale *scale, double step);
double tq_timeline_scale_step_to_degree(const tq_timeline_scale *scale, double step);
double tq_timeline_scale_note_to_degree(const tq_timeline_scale *scale, double note);
double tq_timeline_scale_degree_to_note(const tq_timeline_scale *scale, double degree);
double tq_timeline_scale_degree_to_step(const tq_timeline_scale *scale, double degree);
double tq_timeline_scale_step_to_semitone(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                          double step);
double tq_timeline_scale_degree_to_semitone(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                            double degree);
double tq_timeline_scale_semitone_to_step(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                          double semitone);
double tq_timeline_scale_semitone_to_degree(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                            double semitone);

double tq_timeline_tuning_semitone_to_note(const tq_timeline_tuning *tuning, double semitone);
double tq_timeline_tuning_note_to_semitone(const tq_timeline_tuning *tuning, double note);

// MIDI pitch of a degree with root (semitones) added; never below 0. A NaN degree or
// root gives 0.
double tq_timeline_scale_get_midi_pitch_for_degree(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                                   double degree, double root);

// The degree of the scale nearest to a MIDI pitch, as a real number: the nearest note's
// step plus a tenth for each tuning step the pitch lies above it, or minus a tenth for each
// step below it (on the minor pentatonic scale 61 is 0.1, 62 is 0.9 and 57 is -1.1; on
// equal distance the note below is raised). The octave is the tuning's step count, as for
// the pitch of a degree. A NaN pitch or root gives 0.
double tq_timeline_scale_get_degree_for_midi_pitch(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning,
                                                   double pitch, double root);

// Folds a degree into the range between min and max (either order) by whole octaves of
// the scale's length. An empty scale returns the degree unchanged.
double tq_timeline_scale_limit_degree(const tq_timeline_scale *scale, double min, double max, double degree);

// Folds a MIDI pitch into the range between min and max (either order) by whole octaves
// of the scale's octave_length. An octave_length of 0 returns the pitch unchanged.
double tq_timeline_scale_limit_midinote(const tq_timeline_scale *scale, double min, double max, double pitch);

#endif
