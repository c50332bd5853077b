// The event text format: string escapes, number forms, containers and member order.

#include "host/EventWriter.h"
#include "host/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>

namespace larkpin
{
namespace
{
// Tests the text side of the engine's JSON handling: toJsonText and formatJsonDouble writing vars
// and doubles as event text, parseCommandLine with numberMember and finiteNumber reading commands,
// and makeEvent building events. The small builders utf8, object and array turn literals into
// juce::var inputs. Each test compares exact output strings, so spacing, the case of hex escapes,
// number forms and member order all matter. The tests share no state and can run in any order.
juce::var utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The var takes shared ownership of the DynamicObject; members keep the order they are set in.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

juce::var array (std::initializer_list<juce::var> elements)
{
    return juce::Array<juce::var> (elements);
}

struct StringCase
{
    const char* name;
    juce::var value;
    std::string expected;
};

TEST (JsonText, StringsEscapeQuoteBackslashAndControlsAndKeepUtf8Raw)
{
    const StringCase cases[] = {
        { "plain", utf8 ("abc"), "\"abc\"" },
        { "empty", utf8 (""), "\"\"" },
        { "quote", utf8 ("say \"hi\""), "\"say \\\"hi\\\"\"" },
        { "backslash", utf8 ("a\\b"), "\"a\\\\b\"" },
        { "tab", utf8 ("a\tb"), "\"a\\tb\"" },
        { "U+0001", utf8 ("a\x01" "b"), "\"a\\u0001b\"" },
        { "U+0007 (not \\a)", utf8 ("\x07"), "\"\\u0007\"" },
        { "U+001F lowercase hex", utf8 ("\x1f"), "\"\\u001f\"" },
        { "U+000B", utf8 ("\x0b"), "\"\\u000b\"" },
        { "short escapes", utf8 ("\b\n\f\r"), "\"\\b\\n\\f\\r\"" },
        { "solidus unescaped", utf8 ("a/b"), "\"a/b\"" },
        { "DEL unescaped", utf8 ("\x7f"), "\"\x7f\"" },
        { "two-byte UTF-8 raw", utf8 ("caf\xc3\xa9"), "\"caf\xc3\xa9\"" },
        { "three-byte UTF-8 raw", utf8 ("\xe2\x82\xac" "5"), "\"\xe2\x82\xac" "5\"" },
        { "beyond the BMP raw", utf8 ("\xf0\x9f\x8e\xb8"), "\"\xf0\x9f\x8e\xb8\"" },
        { "all together", utf8 ("\"\\\t\x01"), "\"\\\"\\\\\\t\\u0001\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (toJsonText (c.value), c.expected) << c.name;
}

struct NumberCase
{
    double value;
    const char* expected;
};

TEST (JsonText, DoublesUseTheEventNumberForms)
{
    // Expected rules: exponent form from a magnitude of 1e6 up and 1e-5 down, with at least one
    // digit after the point; at most 15 decimals; no trailing zeros. E.g. 0.3f widens to
    // 0.30000001192092896, which rounds to 0.300000011920929; 0.00002 stays fixed because it is
    // above 1e-5.
    const NumberCase cases[] = {
        { 1.0e6, "1.0e6" },
        { 1.5e6, "1.5e6" },
        { -2.0e7, "-2.0e7" },
        { 1.0e-6, "1.0e-6" },
        { 1.0e-5, "1.0e-5" },
        { 2.5e-7, "2.5e-7" },
        { 0.0, "0.0" },
        { 180.0, "180.0" },
        { 2.0, "2.0" },
        { -3.0, "-3.0" },
        { 999999.0, "999999.0" },
        { 0.25, "0.25" },
        { -0.5, "-0.5" },
        { 123.456, "123.456" },
        { 0.00002, "0.00002" },
        { static_cast<double> (0.3f), "0.300000011920929" },
        { 0.021333333333333333, "0.021333333333333" },
        { 1.0 / 3.0, "0.333333333333333" },
        { 2.0 / 3.0, "0.666666666666667" },
        { 4.0 / 3.0, "1.333333333333333" },
    };
    for (const auto& c : cases)
    {
        // The direct formatter and the var path must give the same text.
        EXPECT_EQ (formatJsonDouble (c.value), c.expected) << "value " << c.value;
        EXPECT_EQ (toJsonText (juce::var (c.value)), c.expected) << "var " << c.value;
    }
}

TEST (JsonText, NonFiniteDoublesAreNull)
{
    // JSON has no literal for NaN or infinity, so both paths write null.
    for (double v : { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN() })
    {
        EXPECT_EQ (formatJsonDouble (v), "null");
        EXPECT_EQ (toJsonText (juce::var (v)), "null");
    }
}

// Any double written in the fixed form must read back within the rounding of at most 15
// decimals (or about 17 significant digits), be a valid JSON number and carry no trailing
// zeros beyond the one kept after the point.
TEST (JsonText, DoublesReadBackToTheirValue)
{
    // Requires a decimal point, no leading zeros, and an exponent without '+' or leading zeros.
    const std::regex jsonNumber (R"(-?(0|[1-9][0-9]*)\.[0-9]+(e-?[1-9][0-9]*)?)");
    // A fixed seed keeps the 20000 values the same on every run.
    std::mt19937_64 random (42);
    std::uniform_real_distribution<double> exponent (-9.0, 9.0);
    std::uniform_real_distribution<double> sign (-1.0, 1.0);

    for (int i = 0; i < 20000; ++i)
    {
        // Magnitudes are spread evenly over exponents from 1e-9 to 1e9, with a random sign.
        const double value = std::copysign (std::pow (10.0, exponent (random)), sign (random));
        const auto text = formatJsonDouble (value);
        ASSERT_TRUE (std::regex_match (text, jsonNumber)) << text;

        const auto mantissa = text.substr (0, text.find ('e'));
        // Rejects a trailing zero unless it is the single digit after the point: "2.50" fails,
        // "2.0" and "-2.0" pass.
        EXPECT_FALSE (mantissa.size() > 3 && mantissa.back() == '0' && mantissa[mantissa.size() - 2] != '.') << text;

        const double back = std::strtod (text.c_str(), nullptr);
        // Allows half a unit in the 15th decimal (with a little slack) for small values, or a
        // relative 1e-15 for large ones.
        const double tolerance = std::max (0.5e-15 * 1.0001, std::abs (value) * 1.0e-15);
        EXPECT_NEAR (back, value, tolerance) << text;

        const double magnitude = std::abs (value);
        const bool exponentForm = text.find ('e') != std::string::npos;
        // The same boundary as the fixed cases: 1e-5 and 1e6 themselves take the exponent form.
        EXPECT_EQ (exponentForm, magnitude >= 1.0e6 || magnitude <= 1.0e-5) << text;
    }
}

TEST (JsonText, IntegersBoolsAndVoid)
{
    // Integers have no decimal point, unlike doubles ("0" against "0.0"), and 64-bit values keep
    // all their digits.
    EXPECT_EQ (toJsonText (juce::var (0)), "0");
    EXPECT_EQ (toJsonText (juce::var (42)), "42");
    EXPECT_EQ (toJsonText (juce::var (-7)), "-7");
    EXPECT_EQ (toJsonText (juce::var (static_cast<juce::int64> (1) << 40)), "1099511627776");
    EXPECT_EQ (toJsonText (juce::var (static_cast<juce::int64> (-5000000000LL))), "-5000000000");
    EXPECT_EQ (toJsonText (juce::var (true)), "true");
    EXPECT_EQ (toJsonText (juce::var (false)), "false");
    EXPECT_EQ (toJsonText (juce::var()), "null");
}

TEST (JsonText, ArraysAndObjectsUseCommaSpaceAndColonSpace)
{
    // Elements are separated by ", " and members by ": ", with nothing inside empty containers.
    EXPECT_EQ (toJsonText (array ({ 1, 2 })), "[1, 2]");
    EXPECT_EQ (toJsonText (juce::var (juce::Array<juce::var>())), "[]");
    EXPECT_EQ (toJsonText (juce::var (new juce::DynamicObject())), "{}");
    EXPECT_EQ (toJsonText (array ({ utf8 ("a"), 0.5, juce::var(), array ({}) })), "[\"a\", 0.5, null, []]");
    EXPECT_EQ (toJsonText (object ({ { "a", object ({ { "b", array ({ 1, utf8 ("x") }) } }) }, { "c", false } })),
               "{\"a\": {\"b\": [1, \"x\"]}, \"c\": false}");
}

TEST (JsonText, MembersKeepInsertionOrderAndReplaceInPlace)
{
    // `holder` keeps the object alive while it is filled through the raw pointer.
    auto* o = new juce::DynamicObject();
    juce::var holder (o);
    o->setProperty ("zeta", 1);
    o->setProperty ("alpha", 2);
    o->setProperty ("mid", 3);
    // Setting an existing name again changes the value but keeps its second place.
    o->setProperty ("alpha", utf8 ("again"));
    EXPECT_EQ (toJsonText (holder), "{\"zeta\": 1, \"alpha\": \"again\", \"mid\": 3}");
}

TEST (JsonText, MemberNamesAreEscapedToo)
{
    // Names go through the same escaping as string values.
    EXPECT_EQ (toJsonText (object ({ { "a\"b", 1 } })), "{\"a\\\"b\": 1}");
}

// Every numeric member and option goes through numberMember: read from a real command line,
// each member text must give the value of its row, and nothing non-finite gets through.
TEST (JsonText, NumberMemberConvertsLikeVarAndTakesNonFiniteAsZero)
{
    struct Case
    {
        const char* memberText;   // the JSON text of member "v"
        double expected;
    };
    // Strings convert by their leading number, like var conversion: "12abc" gives 12, " 2.5 "
    // gives 2.5, and words give 0. true is 1; null, objects and arrays give 0. 9007199254740993 is
    // not representable and rounds to 2^53. The default 7.5 never applies here, because every line
    // has the member.
    const Case cases[] {
        { "0.25", 0.25 },
        { "-3", -3.0 },
        { "9007199254740993", 9007199254740992.0 },
        { "1e308", 1.0e308 },
        { "\"0.5\"", 0.5 },
        { "\" 2.5 \"", 2.5 },
        { "\"12abc\"", 12.0 },
        { "'0.75'", 0.75 },
        { "\"loud\"", 0.0 },
        { "\"\"", 0.0 },
        { "true", 1.0 },
        { "false", 0.0 },
        { "null", 0.0 },
        { "{}", 0.0 },
        { "{\"a\": 1}", 0.0 },
        { "[2]", 0.0 },
        // Non-finite from text, in any case and with either sign, and from number overflow.
        { "\"nan\"", 0.0 },
        { "\"NaN\"", 0.0 },
        { "\"-nan\"", 0.0 },
        { "\"inf\"", 0.0 },
        { "\"-inf\"", 0.0 },
        { "\"+INF\"", 0.0 },
        { "\"Infinity\"", 0.0 },
        { "\"-infinity\"", 0.0 },
        { "\"  inf\"", 0.0 },
        { "'nan'", 0.0 },
        { "\"1e400\"", 0.0 },
        { "1e400", 0.0 },
        { "-1e400", 0.0 },
        { "1.5e999", 0.0 },
    };
    for (const auto& c : cases)
    {
        const auto line = std::string ("{\"v\": ") + c.memberText + "}";
        const auto parsed = parseCommandLine (line);
        ASSERT_TRUE (isJsonObject (parsed)) << line;
        // Any non-finite result, whether from text or from overflow such as 1e400, must come back
        // as 0.
        const double value = numberMember (parsed, "v", 7.5);
        EXPECT_TRUE (std::isfinite (value)) << line;
        EXPECT_EQ (value, c.expected) << line;
    }
}

TEST (JsonText, NumberMemberGivesTheDefaultOnlyWhenTheMemberIsMissing)
{
    // Null and unreadable members give 0; only a missing member, or a command that is not an
    // object, gives the default.
    const auto command = parseCommandLine (R"({"a": null, "b": "x"})");
    EXPECT_EQ (numberMember (command, "missing", 7.5), 7.5);
    EXPECT_EQ (numberMember (command, "a", 7.5), 0.0);
    EXPECT_EQ (numberMember (command, "b", 7.5), 0.0);
    EXPECT_EQ (numberMember (juce::var(), "a", 7.5), 7.5);
    EXPECT_EQ (numberMember (parseCommandLine ("[1, 2]"), "a", 7.5), 7.5);
    EXPECT_EQ (numberMember (juce::var ("text"), "a", 7.5), 7.5);
}

TEST (JsonText, FiniteNumberOfNonFiniteDoublesBuiltInCodeIsZero)
{
    // Both signs of NaN and of infinity give 0, while every finite value, even the largest double,
    // passes through unchanged.
    for (double v : { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN() })
        EXPECT_EQ (finiteNumber (juce::var (v)), 0.0) << v;
    EXPECT_EQ (finiteNumber (juce::var (-0.5)), -0.5);
    EXPECT_EQ (finiteNumber (juce::var (std::numeric_limits<double>::max())), std::numeric_limits<double>::max());
}

// The nesting check walks a line as the parser reads it: on lines that nest within the
// limit it must never refuse what the parser takes, whatever the quoting and number forms.
TEST (JsonText, ParseCommandLineAgreesWithTheParserWithinTheNestingLimit)
{
    // Each line holds brackets inside strings of the other quote type, escaped quotes, odd
    // negative numbers or trailing text after the first value, which must be read the same as by
    // the parser.
    const char* const lines[] {
        R"({"action":"play"})",
        R"({"a":'x"y[',"b":[1]})",
        R"({"a":"x'y{","b":{"c":[2]}})",
        R"({"a":'it\'s [',"b":[3]})",
        R"({"a":"\"[\\","b":[4]})",
        R"({"a":"\u005b\u0022","b":[5]})",
        R"({"a":-1.5e3,"b":- 2,"c":[-0.0]})",
        R"({"a":-"})",
        R"({"a":-'})",
        R"({"a":-.5e2})",
        R"({"a":[-1.,-2.5E+3,-0.0e1,-.,-.5,1e+2,1E-0]})",
        R"({"a":[-N,-i,- x]})",
        R"({"a":[true,false,null]})",
        R"([1,[2,[3,[4]]]] trailing {[[[)",
        R"({"a":1}{"b":[)",
        R"( {"a" : [ 1 , 2 ] } )",
        R"({"a":1e400,"b":"\a\b\f\n\r\t\/"})",
        "{\"a\":\"\xc3\xa9\",\"\xf0\x9f\x8e\xb8\":[1]}",
        "{\"a\":[\n1\r\n]}",
    };
    for (const auto* line : lines)
    {
        const auto expected = juce::JSON::parse (juce::String::fromUTF8 (line));
        // JUCE's parser must accept the line, or the row proves nothing.
        ASSERT_FALSE (expected.isVoid()) << line;
        // Comparing through toJsonText formats both results the same way, so any refusal or change
        // made by parseCommandLine shows up as a text difference.
        EXPECT_EQ (toJsonText (parseCommandLine (line)), toJsonText (expected)) << line;
    }
}

// The documented "state" event of an idle 180-second file, built member by member.
TEST (JsonText, StateEventExample)
{
    // The event starts with sessionId and type in that order; the later members follow in the
    // order they are set.
    auto event = makeEvent ("sessionId", "", "state");
    event->setProperty ("currentTime", 0.0);
    event->setProperty ("duration", 180.0);
    event->setProperty ("playing", false);
    event->setProperty ("rate", 1.0);
    event->setProperty ("stretchLatency", 0.0);
    // A float 1.0f widens to exactly 1.0, so it is written as "1.0".
    event->setProperty ("volume", static_cast<double> (1.0f));
    EXPECT_EQ (toJsonText (juce::var (event.get())),
               "{\"sessionId\": \"\", \"type\": \"state\", \"currentTime\": 0.0, \"duration\": 180.0, "
               "\"playing\": false, \"rate\": 1.0, \"stretchLatency\": 0.0, \"volume\": 1.0}");
}

} // namespace
} // namespace larkpin
