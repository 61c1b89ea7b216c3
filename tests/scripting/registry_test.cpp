// The script registry with a recording stand-in language in place of Lua, so that ids,
// slots, load order and failure paths are checked without running a script.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "scripting/registry.h"
#include "tests/support.h"

namespace {

// What the stand-in language saw, in order.
std::vector<std::string> &journal()
{
    static std::vector<std::string> lines;
    return lines;
}

int fake_state;
int next_load_result;

int fake_init(tq_timeline_script_lang *lang)
{
    lang->state = &fake_state;
    journal().push_back("init");
    return 0;
}
void fake_deinit(tq_timeline_script_lang *lang)
{
    journal().push_back(std::string("deinit ") + (lang->state ? "enabled" : "disabled"));
}
int fake_load(tq_timeline_script *script, const char *source, size_t length)
{
    journal().push_back("load " + std::to_string(script->id) + " " + std::string(source, length));
    if (next_load_result < 0)
        tq_timeline_script_lang_set_error(script->lang, next_load_result, "refused", 100);
    return next_load_result;
}
void fake_deinit_script(tq_timeline_script *script)
{
    journal().push_back("deinit_script " + std::to_string(script->id));
}
int fake_call(tq_timeline_script *script, const char *name, const char *, int argc, const tq_timeline_osc_value *, int,
              void *)
{
    journal().push_back("call " + std::to_string(script->id) + " " + name + " " + std::to_string(argc));
    return 7;
}
int fake_exists(tq_timeline_script *script, const char *name, int)
{
    journal().push_back("exists " + std::to_string(script->id) + " " + name);
    return 1;
}

void fake_begin_step(tq_timeline_script_lang *)
{
    journal().push_back("begin_step");
}
void fake_begin_load(tq_timeline_script_lang *, int64_t group)
{
    journal().push_back("begin_load " + std::to_string(group));
}
void fake_end_load(tq_timeline_script_lang *)
{
    journal().push_back("end_load");
}
void fake_release_group(tq_timeline_script_lang *, int64_t key)
{
    journal().push_back("release_group " + std::to_string(key));
}
void fake_log_call_error(tq_timeline_script *script, const char *name, int status)
{
    journal().push_back("log " + std::to_string(script->id) + " " + name + " " + std::to_string(status));
}

struct registry_fixture : ::testing::Test {
    tq_timeline_scripting reg;
    void SetUp() override
    {
        journal().clear();
        next_load_result = 0;
        ASSERT_EQ(tq_timeline_scripting_init(&reg, nullptr), 0);
        tq_timeline_script_lang &lang = reg.langs[0];
        lang.ops = {fake_init, fake_deinit, fake_load, fake_deinit_script,
                    fake_call, fake_exists, nullptr,   nullptr,
                    nullptr,   nullptr,     nullptr,   nullptr};
        lang.script_record_size = sizeof(tq_timeline_script) + 16;
    }
    void TearDown() override
    {
        if (reg.scripts != nullptr)
            tq_timeline_scripting_deinit(&reg);
    }
    void enable() { ASSERT_EQ(tq_timeline_scripting_enable_lang(&reg, 0), 0); }
    int load(const char *text = "x", const char *name = nullptr)
    {
        return tq_timeline_scripting_load_string(&reg, 0, text, 100, name);
    }
    // Count, slots and load order as one comparable text.
    std::string layout() const
    {
        std::string out = std::to_string(reg.num_scripts) + ":";
        char part[64];
        for (int k = 0; k < reg.num_scripts; ++k) {
            snprintf(part, sizeof(part), " %d", reg.scripts[k]->id);
            out += part;
        }
        for (int slot = 0; slot < TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS; ++slot)
            if (reg.slots[slot] != nullptr) {
                snprintf(part, sizeof(part), " [%d]=%d", slot, reg.slots[slot]->id);
                out += part;
            }
        return out;
    }
};

TEST_F(registry_fixture, languages_are_found_by_exact_name_and_checked_by_index)
{
    EXPECT_EQ(tq_timeline_scripting_get_num_langs(&reg), 1);
    EXPECT_EQ(tq_timeline_scripting_find_lang(&reg, "lua"), 0);
    EXPECT_EQ(tq_timeline_scripting_find_lang(&reg, "Lua"), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_scripting_find_lang(&reg, nullptr), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_STREQ(tq_timeline_scripting_get_lang_name(&reg, 0), "lua");
    EXPECT_STREQ(tq_timeline_scripting_get_lang_version(&reg, 0), "Lua 5.1");
    EXPECT_EQ(reg.langs[0].registry, &reg);
    for (int bad : {-1, 1, 4}) {
        EXPECT_EQ(tq_timeline_scripting_get_lang_name(&reg, bad), nullptr);
        EXPECT_FALSE(tq_timeline_scripting_is_lang_enabled(&reg, bad));
        EXPECT_EQ(tq_timeline_scripting_enable_lang(&reg, bad), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_EQ(tq_timeline_scripting_get_lang_error_code(&reg, bad), 0);
        EXPECT_STREQ(tq_timeline_scripting_get_lang_error_message(&reg, bad), "");
        EXPECT_EQ(tq_timeline_scripting_compile(&reg, bad, "", 0, nullptr), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_EQ(tq_timeline_scripting_load_string(&reg, bad, "x", 1, nullptr), TQ_TIMELINE_ERR_NOT_FOUND);
    }
    EXPECT_EQ(tq_timeline_scripting_compile(&reg, 0, "", 0, nullptr), TQ_TIMELINE_ERR_UNSUPPORTED);
}

TEST_F(registry_fixture, enabling_runs_init_once)
{
    EXPECT_FALSE(tq_timeline_scripting_is_lang_enabled(&reg, 0));
    EXPECT_EQ(load(), TQ_TIMELINE_ERR_NOT_ENABLED);
    enable();
    enable();
    EXPECT_TRUE(tq_timeline_scripting_is_lang_enabled(&reg, 0));
    EXPECT_EQ(journal(), std::vector<std::string>{"init"});
}

TEST_F(registry_fixture, ids_rise_and_are_not_reused_until_the_counter_wraps)
{
    enable();
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(tq_timeline_scripting_remove_script(&reg, 0), 0);
    EXPECT_EQ(load(), 2);
    EXPECT_EQ(layout(), "2: 1 2 [1]=1 [2]=2");

    // Id 1024 lives in slot 0; id 0 then names nothing although slot 0 is taken.
    reg.next_id = 1024;
    EXPECT_EQ(load(), 1024);
    EXPECT_EQ(tq_timeline_scripting_get_script(&reg, 0), nullptr);
    EXPECT_NE(tq_timeline_scripting_get_script(&reg, 1024), nullptr);
    EXPECT_FALSE(tq_timeline_scripting_script_exists(&reg, 0));

    // The largest id is followed by 0; slots 0, 1 and 2 are taken, so 3 is next.
    reg.next_id = TQ_TIMELINE_SCRIPTING_MAX_ID;
    EXPECT_EQ(load(), TQ_TIMELINE_SCRIPTING_MAX_ID);
    EXPECT_EQ(TQ_TIMELINE_SCRIPTING_MAX_ID % TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS, 1022);
    EXPECT_EQ(load(), 3);
    EXPECT_EQ(reg.next_id, 4);
    EXPECT_EQ(layout(), "5: 1 2 1024 2147483646 3 [0]=1024 [1]=1 [2]=2 [3]=3 [1022]=2147483646");
}

TEST_F(registry_fixture, bad_ids_are_refused_everywhere)
{
    enable();
    ASSERT_EQ(load(), 0);
    for (int bad : {-1, 1, 1024, 2147483647}) {
        EXPECT_EQ(tq_timeline_scripting_get_script(&reg, bad), nullptr);
        EXPECT_EQ(tq_timeline_scripting_remove_script(&reg, bad), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_STREQ(tq_timeline_scripting_get_script_uuid(&reg, bad), "");
        EXPECT_EQ(tq_timeline_scripting_get_lang_index(&reg, bad), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_EQ(tq_timeline_scripting_get_script_error_code(&reg, bad), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_STREQ(tq_timeline_scripting_get_script_error_message(&reg, bad), "");
        EXPECT_EQ(tq_timeline_scripting_function_exists(&reg, bad, "f", 1), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_EQ(tq_timeline_scripting_call_function(&reg, bad, "f", "", 0, nullptr, 0, nullptr),
                  TQ_TIMELINE_ERR_NOT_FOUND);
    }
    EXPECT_EQ(tq_timeline_scripting_get_by_index(&reg, -1), nullptr);
    EXPECT_EQ(tq_timeline_scripting_get_by_index(&reg, 1), nullptr);
    EXPECT_EQ(tq_timeline_scripting_get_lang_index(&reg, 0), 0);
    EXPECT_EQ(tq_timeline_scripting_function_exists(&reg, 0, "f", 1), 1);
    EXPECT_EQ(tq_timeline_scripting_call_function(&reg, 0, "g", "ii", 2, nullptr, 0, nullptr), 7);
    EXPECT_EQ(journal().back(), "call 0 g 2");
}

TEST_F(registry_fixture, a_full_registry_and_a_failed_load_change_nothing)
{
    enable();
    for (int k = 0; k < TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS; ++k)
        ASSERT_EQ(load(), k);
    std::string before = layout();
    EXPECT_EQ(load(), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(layout(), before);
    EXPECT_EQ(reg.next_id, 1024);

    // With one slot free (slot 5), the search walks past 1024 occupied candidates.
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, 5), 0);
    next_load_result = TQ_TIMELINE_ERR_SCRIPT;
    reg.next_id = 0;
    std::string with_hole = layout();
    EXPECT_EQ(load(), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(layout(), with_hole);
    EXPECT_EQ(reg.next_id, 5); // moved past the occupied candidates only
    EXPECT_STREQ(tq_timeline_scripting_get_lang_error_message(&reg, 0), "refused");
    EXPECT_EQ(tq_timeline_scripting_get_lang_error_code(&reg, 0), TQ_TIMELINE_ERR_SCRIPT);
    next_load_result = 0;
    EXPECT_EQ(load(), 5);
}

TEST_F(registry_fixture, removal_keeps_the_order_of_the_others)
{
    enable();
    for (int k = 0; k < 4; ++k)
        ASSERT_EQ(load(), k);
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, 1), 0);
    EXPECT_EQ(layout(), "3: 0 2 3 [0]=0 [2]=2 [3]=3");
    EXPECT_EQ(tq_timeline_scripting_get_by_index(&reg, 1)->id, 2);
    journal().clear();
    tq_timeline_scripting_deinit(&reg);
    EXPECT_EQ(journal(),
              (std::vector<std::string>{"deinit_script 0", "deinit_script 2", "deinit_script 3", "deinit enabled"}));
}

TEST_F(registry_fixture, loading_checks_the_descriptor_and_passes_the_bytes_it_was_given)
{
    enable();
    reg.langs[0].script_record_size = sizeof(tq_timeline_script) - 1;
    EXPECT_EQ(load(), TQ_TIMELINE_ERR_BUG);
    reg.langs[0].script_record_size = sizeof(tq_timeline_script);

    const char text[] = "abcdef\0ghi";
    EXPECT_EQ(tq_timeline_scripting_load_string(&reg, 0, text, 3, nullptr), 0);
    EXPECT_EQ(tq_timeline_scripting_load_string(&reg, 0, text, 100, nullptr), 1);
    EXPECT_EQ(tq_timeline_scripting_load_string(&reg, 0, text, 0, nullptr), 2);
    EXPECT_EQ(tq_timeline_scripting_load_script(&reg, 0, text, sizeof(text) - 1, nullptr), 3);
    EXPECT_EQ(journal()[1], "load 0 abc");
    EXPECT_EQ(journal()[2], "load 1 abcdef");
    EXPECT_EQ(journal()[3], "load 2 ");
    EXPECT_EQ(journal()[4], std::string("load 3 abcdef\0ghi", 17));
}

TEST_F(registry_fixture, names_keep_39_characters)
{
    enable();
    std::string long_name(45, 'n');
    int id = load("x", long_name.c_str());
    EXPECT_EQ(tq_timeline_scripting_get_script_uuid(&reg, id), std::string(39, 'n'));
    id = load("x", "short");
    EXPECT_STREQ(tq_timeline_scripting_get_script_uuid(&reg, id), "short");
    id = load("x", nullptr);
    EXPECT_STREQ(tq_timeline_scripting_get_script_uuid(&reg, id), "");
}

TEST_F(registry_fixture, set_error_copies_at_most_the_given_bytes)
{
    tq_timeline_script_lang *lang = &reg.langs[0];
    struct {
        const char *text;
        int max;
        int code;
        int result;
        const char *stored;
    } cases[] = {
        {"boom", 100, -60, 4, "boom"}, {"boom", 2, -61, 2, "bo"}, {"", 10, -62, 0, ""},
        {nullptr, 10, -63, 0, ""},     {"boom", 0, -64, 0, ""},   {"bo\0om", 10, -65, 2, "bo"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tq_timeline_script_lang_set_error(lang, c.code, c.text, c.max), c.result) << c.max;
        EXPECT_EQ(tq_timeline_scripting_get_lang_error_code(&reg, 0), c.code);
        EXPECT_STREQ(tq_timeline_scripting_get_lang_error_message(&reg, 0), c.stored);
        EXPECT_EQ(lang->last_error == nullptr, c.stored[0] == '\0');
    }
}

} // namespace

// The steps, loads and failure lines of the engine reach a language only through its table:
// a language without those operations is left out, one with them gets each call, a load
// still open when it is enabled included.
TEST_F(registry_fixture, steps_loads_and_failure_lines_go_through_the_language_table)
{
    enable();
    const int id = load();
    tq_timeline_script_lang &lang = reg.langs[0];
    journal().clear();
    {
        test_support::log_capture log;
        tq_timeline_scripting_begin_step(&reg);
        tq_timeline_scripting_begin_load(&reg, 5);
        tq_timeline_scripting_end_load(&reg);
        tq_timeline_scripting_release_group(&reg, 5);
        tq_timeline_script_lang_set_error(&lang, TQ_TIMELINE_ERR_SCRIPT, "boom", 100);
        tq_timeline_scripting_log_call_error(&reg, id, "f", TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_TRUE(journal().empty());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log.contains("boom (")) << log.text(0);
    }

    lang.ops.begin_step = fake_begin_step;
    lang.ops.begin_load = fake_begin_load;
    lang.ops.end_load = fake_end_load;
    lang.ops.release_group = fake_release_group;
    lang.ops.log_call_error = fake_log_call_error;
    tq_timeline_scripting_begin_step(&reg);
    tq_timeline_scripting_begin_load(&reg, 7);
    tq_timeline_scripting_end_load(&reg);
    tq_timeline_scripting_end_load(&reg); // not open: nothing to end
    tq_timeline_scripting_release_group(&reg, 7);
    tq_timeline_scripting_log_call_error(&reg, id, "f", TQ_TIMELINE_ERR_SCRIPT);
    tq_timeline_scripting_log_call_error(&reg, id + 1, "f", TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(journal(), (std::vector<std::string>{"begin_step", "begin_load 7", "end_load", "release_group 7",
                                                   "log " + std::to_string(id) + " f -60"}));

    // A language enabled while a load is open joins it.
    tq_timeline_scripting_begin_load(&reg, 9);
    lang.ops.deinit(&lang);
    lang.state = nullptr;
    journal().clear();
    enable();
    tq_timeline_scripting_end_load(&reg);
    EXPECT_EQ(journal(), (std::vector<std::string>{"init", "begin_load 9", "end_load"}));
}
