// Helpers shared by the track model tests: the fixture documents, a model that releases
// itself, and a capture of the log lines a read produces.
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

// One logged line split into its level, function and message.
struct log_line {
    std::string level;
    std::string func;
    std::string message;
};

inline std::vector<log_line> &captured_lines()
{
    static std::vector<log_line> lines;
    return lines;
}

// Parses "<seconds> <LEVEL padded> <func>:<line> <message>".
inline int capture_callback(const char *line, int length)
{
    std::string s(line, (size_t)length);
    log_line out;
    size_t p = s.find(' ');
    size_t q = s.find_first_not_of(' ', p);
    size_t r = s.find(' ', q);
    out.level = s.substr(q, r - q);
    size_t f = s.find_first_not_of(' ', r);
    size_t colon = s.find(':', f);
    size_t sp = s.find(' ', colon);
    out.func = s.substr(f, colon - f);
    out.message = sp == std::string::npos ? "" : s.substr(sp + 1);
    captured_lines().push_back(out);
    return length;
}

// Captures every log line (levels up to INFO) while it lives.
struct log_capture {
    unsigned saved_level;
    log_capture()
    {
        captured_lines().clear();
        saved_level = tq_timeline_logger_get_log_level();
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_INFO);
        tq_timeline_logger_set_log_callback(capture_callback);
    }
    ~log_capture()
    {
        tq_timeline_logger_set_log_callback(nullptr);
        tq_timeline_logger_set_log_level(saved_level);
    }
    const std::vector<log_line> &lines() const { return captured_lines(); }
    // How many lines carry exactly this message.
    int count(const std::string &message) const
    {
        int n = 0;
        for (const log_line &l : captured_lines())
            n += l.message == message;
        return n;
    }
    // True when a line has this level, function and message.
    bool has(const std::string &level, const std::string &func, const std::string &message) const
    {
        for (const log_line &l : captured_lines())
            if (l.level == level && l.func == func && l.message == message)
                return true;
        return false;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const log_line &l : captured_lines())
            out.push_back(l.level + " " + l.func + " " + l.message);
        return out;
    }
};

} // namespace track_test

#endif
