#include "scripting/lua_nesting.h"

#include <cstring>

namespace {

// C stack the compiler takes per open construct, measured on this LuaJIT's compiler and
// rounded up: a function body with the expression around it (1,088 to 1,216 bytes), a block
// (208), a bracket (240 to 368: a call's is the dearest) and a level of operators (128: each
// unary operator, each right operand parsed at a higher priority).
constexpr size_t kFunction = 1400;
constexpr size_t kBlock = 256;
constexpr size_t kBracket = 448;
constexpr size_t kOperator = 160;
// The compiler refuses a chunk nested deeper than this many levels.
constexpr int kLevels = 199;

enum construct : uint8_t {
    kFunctionBody,
    kBlockBody,
    kBracketPair,
};

// An open construct and the operators its context had when it opened (they stay on the
// compiler's stack below it).
struct frame {
    construct what;
    int32_t ops;
};

struct scanner {
    const char *p;
    const char *end;
    size_t limit;
    int32_t line;
    frame open[kLevels];
    int depth;
    size_t constructs; // stack of the open constructs
    int64_t frozen;    // operators of the contexts below the innermost one
    int32_t ops;       // operators of the innermost context since its expression began
    size_t worst;
    int32_t stop; // line where the limit was passed; 0 while it was not
};

size_t cost_of(construct c)
{
    return c == kFunctionBody ? kFunction : c == kBlockBody ? kBlock : kBracket;
}

// Notes the stack the compiler may need here; false once that passed the limit.
bool charge(scanner &s)
{
    const int64_t free_levels = kLevels - s.depth > 0 ? kLevels - s.depth : 0;
    const int64_t operators = s.frozen + s.ops < free_levels ? s.frozen + s.ops : free_levels;
    const size_t need = s.constructs + (size_t)operators * kOperator;
    if (need > s.worst)
        s.worst = need;
    if (need <= s.limit && s.depth < kLevels)
        return true;
    s.stop = s.line;
    return false;
}

bool push(scanner &s, construct what)
{
    if (s.depth >= kLevels) {
        s.stop = s.line;
        return false;
    }
    s.open[s.depth++] = {what, s.ops};
    s.constructs += cost_of(what);
    s.frozen += s.ops;
    s.ops = 0;
    return charge(s);
}

// Closes the innermost construct whatever it is: a chunk whose closers do not match fails to
// compile before it nests deeper than what was scanned.
void pop(scanner &s)
{
    if (s.depth == 0)
        return;
    const frame &f = s.open[--s.depth];
    s.constructs -= cost_of(f.what);
    s.frozen -= f.ops;
    s.ops = f.ops;
}

bool operator_here(scanner &s)
{
    ++s.ops;
    return charge(s);
}

// Lexer pieces: each moves p past what it reads and counts the lines it crosses.

bool is_newline(char c)
{
    return c == '\n' || c == '\r';
}

// "\n", "\r", "\n\r" and "\r\n" are one line end each.
void newline(scanner &s)
{
    const char first = *s.p++;
    if (s.p < s.end && is_newline(*s.p) && *s.p != first)
        ++s.p;
    ++s.line;
}

bool is_ident(unsigned char c)
{
    // Bytes past ASCII belong to names, as in this LuaJIT's lexer.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// At "[": the level of a long bracket that opens here ("[[" is 0, "[==[" 2), or -1.
int long_bracket(const scanner &s)
{
    const char *q = s.p + 1;
    while (q < s.end && *q == '=')
        ++q;
    return q < s.end && *q == '[' ? (int)(q - s.p - 1) : -1;
}

// Skips a long string or comment of that level from its "["; false when it never closes.
bool skip_long(scanner &s, int level)
{
    s.p += level + 2;
    while (s.p < s.end) {
        if (is_newline(*s.p)) {
            newline(s);
            continue;
        }
        if (*s.p == ']') {
            const char *q = s.p + 1;
            while (q < s.end && *q == '=')
                ++q;
            if (q < s.end && *q == ']' && q - s.p - 1 == level) {
                s.p = q + 1;
                return true;
            }
        }
        ++s.p;
    }
    return false;
}

// Skips a quoted string from its quote; false when it does not end on its line.
bool skip_string(scanner &s)
{
    const char quote = *s.p++;
    while (s.p < s.end) {
        const char c = *s.p;
        if (c == quote) {
            ++s.p;
            return true;
        }
        if (is_newline(c))
            return false;
        if (c != '\\') {
            ++s.p;
            continue;
        }
        if (++s.p >= s.end)
            return false;
        if (is_newline(*s.p)) {
            newline(s);
        } else if (*s.p == 'z') {
            // "\z" skips the blanks and line ends that follow.
            ++s.p;
            while (s.p < s.end && (*s.p == ' ' || *s.p == '\t' || *s.p == '\v' || *s.p == '\f' || is_newline(*s.p))) {
                if (is_newline(*s.p))
                    newline(s);
                else
                    ++s.p;
            }
        } else {
            ++s.p;
        }
    }
    return false;
}

void skip_number(scanner &s)
{
    char previous = 0;
    while (s.p < s.end) {
        const char c = *s.p;
        const bool sign =
            (c == '+' || c == '-') && (previous == 'e' || previous == 'E' || previous == 'p' || previous == 'P');
        if (!is_ident((unsigned char)c) && c != '.' && !sign)
            break;
        previous = c;
        ++s.p;
    }
}

bool word_is(const char *word, size_t n, const char *keyword)
{
    return strlen(keyword) == n && memcmp(word, keyword, n) == 0;
}

// A name or keyword: what it opens, closes or begins.
bool on_word(scanner &s, const char *word, size_t n)
{
    if (word_is(word, n, "function"))
        return push(s, kFunctionBody);
    if (word_is(word, n, "do") || word_is(word, n, "if") || word_is(word, n, "repeat"))
        return push(s, kBlockBody);
    if (word_is(word, n, "end") || word_is(word, n, "until")) {
        pop(s);
        return true;
    }
    if (word_is(word, n, "and") || word_is(word, n, "or") || word_is(word, n, "not"))
        return operator_here(s);
    static const char *const kBeginners[] = {"local", "return", "then", "else",  "elseif",
                                             "while", "for",    "in",   "break", "goto"};
    for (const char *k : kBeginners)
        if (word_is(word, n, k)) {
            s.ops = 0; // a new statement or expression at this level
            return true;
        }
    return true; // a name, nil, true or false
}

// A dot at p: a number such as ".5", a field access, "..." or the ".." operator.
bool on_dot(scanner &s, char next)
{
    if (is_digit(next)) {
        skip_number(s);
        return true;
    }
    if (next != '.') {
        ++s.p;
        return true;
    }
    if (s.p + 2 < s.end && s.p[2] == '.') {
        s.p += 3; // "..."
        return true;
    }
    s.p += 2;
    return operator_here(s);
}

// One symbol at p (not a letter, digit, quote or blank).
bool on_symbol(scanner &s)
{
    const char c = *s.p;
    const char next = s.p + 1 < s.end ? s.p[1] : '\0';
    switch (c) {
    case '(':
    case '{': ++s.p; return push(s, kBracketPair);
    case '[': {
        const int level = long_bracket(s);
        if (level >= 0) {
            if (!skip_long(s, level))
                s.p = s.end;
            return true;
        }
        ++s.p;
        return push(s, kBracketPair);
    }
    case ')':
    case '}':
    case ']':
        ++s.p;
        pop(s);
        return true;
    case ',':
    case ';':
        ++s.p;
        s.ops = 0;
        return true;
    case ':':
        s.p += next == ':' ? 2 : 1;
        if (next == ':')
            s.ops = 0;
        return true;
    case '=':
        if (next == '=') {
            s.p += 2;
            return operator_here(s);
        }
        ++s.p;
        s.ops = 0;
        return true;
    case '.': return on_dot(s, next);
    case '~':
    case '<':
    case '>': s.p += next == '=' ? 2 : 1; return operator_here(s);
    case '+':
    case '*':
    case '/':
    case '%':
    case '^':
    case '#':
    case '-': ++s.p; return operator_here(s);
    default:
        ++s.p; // a symbol the compiler will complain about, or a blank it skips
        return true;
    }
}

// Skips a comment from its "--".
void skip_comment(scanner &s)
{
    s.p += 2;
    if (s.p < s.end && *s.p == '[') {
        const int level = long_bracket(s);
        if (level >= 0) {
            if (!skip_long(s, level))
                s.p = s.end;
            return;
        }
    }
    while (s.p < s.end && !is_newline(*s.p))
        ++s.p;
}

void scan(scanner &s)
{
    while (s.p < s.end) {
        const char c = *s.p;
        if (is_newline(c)) {
            newline(s);
        } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            ++s.p;
        } else if (c == '-' && s.p + 1 < s.end && s.p[1] == '-') {
            skip_comment(s);
        } else if (c == '"' || c == '\'') {
            if (!skip_string(s))
                return;
        } else if (is_digit(c)) {
            skip_number(s);
        } else if (is_ident((unsigned char)c)) {
            const char *word = s.p;
            while (s.p < s.end && is_ident((unsigned char)*s.p))
                ++s.p;
            if (!on_word(s, word, (size_t)(s.p - word)))
                return;
        } else if (!on_symbol(s)) {
            return;
        }
    }
}

} // namespace

void tq_timeline_lua_measure_nesting(const char *source, size_t length, size_t limit, tq_timeline_lua_nesting *out)
{
    scanner s{};
    s.p = source != nullptr ? source : "";
    s.end = s.p + (source != nullptr ? length : 0);
    s.limit = limit;
    s.line = 1;
    scan(s);
    out->stack = s.worst;
    out->line = s.stop;
}
