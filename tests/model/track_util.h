// Helpers shared by the track model tests: the fixture documents and a model that releases
// itself.
#ifndef TQ_TESTS_MODEL_TRACK_UTIL_H
#define TQ_TESTS_MODEL_TRACK_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/log.h"
#include "model/track_model.h"
#include "model/track_reader.h"
#include "tests/support.h"

namespace track_test {

// Reads in tests log nothing unless a log_capture is listening.
inline const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

// Path of a fixture document: the documents folder lives next to this header.
inline std::string document_path(const char *name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "documents" / name).string();
}

// The text of a fixture document; a missing one fails the test and reads as "".
inline std::string document(const char *name)
{
    std::ifstream in(document_path(name), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "missing fixture document " << document_path(name);
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct model_holder {
    tq_timeline_track_model m;
    model_holder() { EXPECT_EQ(tq_timeline_track_model_init(&m), 0); }
    ~model_holder() { tq_timeline_track_model_deinit(&m); }
    model_holder(const model_holder &) = delete;
    model_holder &operator=(const model_holder &) = delete;
    int read(const char *text) { return tq_timeline_track_model_read_string(&m, text); }
    int read(const std::string &text) { return read(text.c_str()); }
    // Reads a fixture document by name.
    int read_document(const char *name) { return read(document(name)); }
};

template <typename T>
const T &at(const tq_timeline_array &arr, int i)
{
    const void *p = tq_timeline_array_get_ptr(&arr, i);
    EXPECT_NE(p, nullptr) << "no element " << i;
    static T empty{};
    return p ? *(const T *)p : empty;
}

inline const char *text_at(const tq_timeline_array &arr, int i)
{
    return at<char *>(arr, i);
}

using test_support::log_capture;
using test_support::log_line;

} // namespace track_test

#endif
