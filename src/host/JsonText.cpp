/*
 * Converts between juce::var values and single-line JSON text. Writing goes through toJsonText
 * into appendValue, which recurses through arrays and objects, escapes strings via appendString
 * and appendUtf8, and formats doubles with formatJsonDouble, reduceNumberText and decimalsFor.
 * Reading goes through parseCommandLine: sanitiseUtf8 replaces bad bytes, then ParserWalk replays
 * the framework parser's reading without building values, and JUCE's JSON parser runs only on
 * lines the walk accepts. The member helpers read object members without failing on non-objects,
 * and they map non-finite numbers to 0.
 */
#include "host/JsonText.h"

#include <cmath>
#include <cstdio>

namespace larkpin
{
namespace
{
void appendUtf8 (std::string& out, juce::juce_wchar c)
{
    const auto cp = static_cast<uint32_t> (c);
    // Each branch emits the shortest UTF-8 form. For example, U+00E9 takes the two-byte branch:
    // 0xE9 >> 6 = 3 gives 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9.
    if (cp < 0x80)
    {
        out += static_cast<char> (cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char> (0xC0 | (cp >> 6));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char> (0xE0 | (cp >> 12));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else
    {
        // The only caller passes code points below 0x110000, so cp >> 18 fits in the three payload
        // bits of the lead byte.
        out += static_cast<char> (0xF0 | (cp >> 18));
        out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
}

void appendString (std::string& out, const juce::String& text)
{
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20)
                {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                }
                else
                {
                    // Surrogate halves and values past U+10FFFF have no UTF-8 form, so they are
                    // written as U+FFFD instead.
                    const bool valid = c < 0x110000 && ! (c >= 0xD800 && c < 0xE000);
                    appendUtf8 (out, valid ? c : 0xFFFD);
                }
        }
    }
    out += '"';
}

// Removes the trailing zeros of a fixed or exponent form, keeping one digit after the
// point, and shortens the exponent ("1.500000e+06" -> "1.5e6", "0.000e+00" -> "0.0").
std::string reduceNumberText (const std::string& text)
{
    auto ePos = text.find ('e');
    std::string mantissa = text.substr (0, ePos);
    std::string exponent = ePos == std::string::npos ? std::string() : text.substr (ePos + 1);

    // Trimming runs only when there is a point, so integer digits such as "100" keep their zeros.
    // For example, "1.500000" becomes "1.5", and "2.000" becomes "2." and then "2.0".
    if (mantissa.find ('.') != std::string::npos)
    {
        while (mantissa.size() > 1 && mantissa.back() == '0')
            mantissa.pop_back();
        if (mantissa.back() == '.')
            mantissa += '0';
    }

    if (exponent.empty())
        return mantissa;

    bool negative = false;
    size_t i = 0;
    // The sign and leading zeros of the exponent are dropped: "+06" becomes "6" and "-05" becomes
    // "-5". An all-zero exponent such as "+00" leaves the mantissa alone.
    if (exponent[i] == '+' || exponent[i] == '-')
        negative = exponent[i++] == '-';
    while (i < exponent.size() && exponent[i] == '0')
        ++i;
    if (i == exponent.size())
        return mantissa;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr (i);
}

// The number of decimals that keeps about 17 significant digits, as JUCE's writer
// chooses them, before the cap of 15.
int decimalsFor (double magnitude)
{
    // formatJsonDouble caps the result at 15, so every magnitude below 10 ends up with 15
    // decimals. Only larger magnitudes get fewer; for example, 123.4 gets 13.
    if (magnitude < 1.0)
    {
        if (magnitude >= 1.0e-1) return 16;
        if (magnitude >= 1.0e-2) return 17;
        if (magnitude >= 1.0e-3) return 18;
        if (magnitude >= 1.0e-4) return 19;
        return 20;
    }
    if (magnitude < 1.0e1) return 15;
    if (magnitude < 1.0e2) return 14;
    if (magnitude < 1.0e3) return 13;
    if (magnitude < 1.0e4) return 12;
    if (magnitude < 1.0e5) return 11;
    return 10;
}

void appendValue (std::string& out, const juce::var& value)
{
    if (value.isString())
    {
        appendString (out, value.toString());
    }
    else if (value.isBool())
    {
        out += static_cast<bool> (value) ? "true" : "false";
    }
    else if (value.isInt())
    {
        // Integers are written exactly with std::to_string. Only doubles go through
        // formatJsonDouble's rounding.
        out += std::to_string (static_cast<int> (value));
    }
    else if (value.isInt64())
    {
        out += std::to_string (static_cast<juce::int64> (value));
    }
    else if (value.isDouble())
    {
        out += formatJsonDouble (static_cast<double> (value));
    }
    else if (auto* array = value.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ", ";
            appendValue (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out += '{';
        bool first = true;
        // Members come out in the object's property order, separated by ", ", with each name
        // escaped like any string.
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += ", ";
            first = false;
            appendString (out, property.name.toString());
            out += ": ";
            appendValue (out, property.value);
        }
        out += '}';
    }
    else
    {
        // Void and undefined values, and objects that are not a DynamicObject, are all written as
        // null.
        out += "null";
    }
}

// Walks a line exactly as the framework's JSON parser reads it, without building values,
// to learn whether the parser can be run on it safely. The parser recurses once per level
// and reads one character past the end after a trailing '-', so a line is refused when its
// nesting goes deeper than maxCommandNesting before the parser's first error, or when it
// ends in that '-'. Following the parser's own reading (both quote characters, escapes, the
// unchecked first character of a negative number) keeps text the parser treats as structure
// from hiding inside what looks like a string, and the walk recurses at most to the limit.
class ParserWalk
{
public:
    explicit ParserWalk (juce::String::CharPointerType text) : p (text) {}

    // True when parsing the text is safe (it may still be invalid).
    bool safeToParse()
    {
        // A Stop exception unwinds the whole recursion at once. parserStops marks a point where
        // the real parser would give up (safe to run it); refuse marks input that it must not see.
        try
        {
            skipWhitespace();
            if (matchIf ('{'))
                object();
            else if (matchIf ('['))
                array();
        }
        catch (const Stop& stop)
        {
            return stop.safe;
        }
        // A top-level value that is neither an object nor an array has nothing to recurse into, so
        // it passes as safe.
        return true;
    }

private:
    struct Stop { bool safe; };

    [[noreturn]] static void parserStops() { throw Stop { true }; }
    [[noreturn]] static void refuse() { throw Stop { false }; }

    void skipWhitespace() { p = p.findEndOfWhitespace(); }
    juce::juce_wchar readChar() { return p.getAndAdvance(); }
    bool matchIf (char c)
    {
        if (*p != (juce::juce_wchar) c)
            return false;
        ++p;
        return true;
    }

    void enter()
    {
        // depth counts the open arrays and objects, so with maxCommandNesting at 256 the 257th
        // nested level is refused.
        if (++depth > maxCommandNesting)
            refuse();
    }

    void value()
    {
        skipWhitespace();
        const auto start = p;
        switch (readChar())
        {
            case '{': object(); return;
            case '[': array(); return;
            case '"': string ('"'); return;
            case '\'': string ('\''); return;
            // After '-', whitespace is skipped and number() takes the next character unchecked,
            // mirroring the parser.
            case '-': skipWhitespace(); number(); return;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                // Rewinds so that number() reads the first digit itself.
                p = start;
                number();
                return;
            case 't': literal ("rue"); return;
            case 'f': literal ("alse"); return;
            case 'n': literal ("ull"); return;
            default: parserStops();
        }
    }

    void literal (const char* rest)
    {
        while (*rest != 0)
            if (! matchIf (*rest++))
                parserStops();
    }

    // Gives the number of characters read inside the quotes.
    int string (juce::juce_wchar quote)
    {
        // length counts the characters between the quotes, and an escape counts as one. object()
        // relies on a result of 0 to stop at an empty member name.
        for (int length = 0;; ++length)
        {
            auto c = readChar();
            if (c == quote)
                return length;
            if (c == '\\')
            {
                c = readChar();
                if (c == 'u')
                {
                    c = 0;
                    for (int i = 0; i < 4; ++i)
                    {
                        const auto digit = juce::CharacterFunctions::getHexDigitValue (readChar());
                        if (digit < 0)
                            parserStops();
                        c = (juce::juce_wchar) ((c << 4) + static_cast<juce::juce_wchar> (digit));
                    }
                }
            }
            if (c == 0)
                parserStops();
        }
    }

    // The parser takes the first character as a digit unchecked (after '-' it may be any).
    void number()
    {
        const auto start = p;
        // A NUL in first position means the text ended right after '-', where the parser would
        // read past the end, so the line is refused.
        if (readChar() == 0)
            refuse();
        for (;;)
        {
            const auto before = p;
            const auto c = readChar();
            if (c >= '0' && c <= '9')
                continue;
            // A point or an exponent makes the parser reread the whole number as a double, so the
            // walk rewinds and skips it the same way.
            if (c == 'e' || c == 'E' || c == '.')
            {
                p = start;
                skipDoubleText();
                return;
            }
            // An integer ends at whitespace, ',', '}', ']' or the end of the text. p is put back
            // on that character so the caller reads it.
            if (juce::CharacterFunctions::isWhitespace (c) || c == ',' || c == '}' || c == ']' || c == 0)
            {
                p = before;
                return;
            }
            parserStops();
        }
    }

    // Moves past a number the way the framework's readDoubleValue does, without computing
    // its value (which overflows an int on long exponents).
    void skipDoubleText()
    {
        const auto start = p.findEndOfWhitespace();
        p = start;
        if (*p == '-' || *p == '+')
            ++p;

        // lower - 32 is the ASCII capital, so letterAt matches 'n' or 'N', and so on.
        const auto letterAt = [this] (int i, char lower) { return p[i] == (juce::juce_wchar) lower || p[i] == (juce::juce_wchar) (lower - 32); };
        if (letterAt (0, 'n') || letterAt (0, 'i'))
        {
            const bool nan = letterAt (0, 'n') && letterAt (1, 'a') && letterAt (2, 'n');
            const bool inf = letterAt (0, 'i') && letterAt (1, 'n') && letterAt (2, 'f');
            // "nan" and "inf" in any case are stepped over. Any other leading letter rewinds to
            // start, so nothing is consumed.
            if (nan || inf)
                p += 3;
            else
                p = start;
            return;
        }

        // Accepts digits with at most one point, so "1.2.3" stops at the second point.
        bool digits = false, point = false;
        for (;;)
        {
            if (p.isDigit())
                digits = true;
            else if (! point && *p == '.')
                point = true;
            else
                break;
            ++p;
        }
        if (! digits)
        {
            p = start;
            return;
        }

        if (*p == 'e' || *p == 'E')
        {
            const auto exponentStart = p;
            ++p;
            if (*p == '-' || *p == '+')
                ++p;
            const auto exponentDigits = p;
            while (p.isDigit())
                ++p;
            // An exponent without digits, as in "2e+x", is left unread, and p returns to the 'e'.
            if (p == exponentDigits)
                p = exponentStart;
        }
    }

    void object()
    {
        enter();
        for (;;)
        {
            skipWhitespace();
            const auto c = readChar();
            if (c == '}')
                break;
            // Member names must be double-quoted here, and an empty name makes the parser stop.
            if (c != '"' || string ('"') == 0)
                parserStops();   // also the end of the text, and an empty member name
            skipWhitespace();
            if (readChar() != ':')
                parserStops();
            value();
            skipWhitespace();
            if (matchIf (','))
                continue;
            if (matchIf ('}'))
                break;
            parserStops();
        }
        // Leaving a level lowers depth, so sibling containers do not add up toward the limit.
        --depth;
    }

    void array()
    {
        enter();
        for (;;)
        {
            skipWhitespace();
            if (matchIf (']'))
                break;
            // Reaching the end of the text inside an array is where the parser stops.
            if (*p == 0)
                parserStops();
            value();
            skipWhitespace();
            if (matchIf (','))
                continue;
            if (matchIf (']'))
                break;
            parserStops();
        }
        --depth;
    }

    juce::String::CharPointerType p;
    int depth = 0;
};
} // namespace

// Worked cases: 1500000.0 prints "1.500000000000000e+06" and reduces to "1.5e6"; 42.0 prints
// "42.0"; 0.25 prints "0.250000000000000" and reduces to "0.25".
std::string formatJsonDouble (double value)
{
    if (! std::isfinite (value))
        return "null";

    char buffer[64];
    const double magnitude = std::abs (value);
    // Zero also takes this branch: "%.15e" gives "0.000000000000000e+00", which reduces to "0.0".
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
    {
        std::snprintf (buffer, sizeof (buffer), "%.15e", value);
        return reduceNumberText (buffer);
    }
    // Whole values below 1e6 print with one decimal, such as "42.0", so they still read back as
    // doubles.
    if (value == std::trunc (value))
    {
        std::snprintf (buffer, sizeof (buffer), "%.1f", value);
        return buffer;
    }
    std::snprintf (buffer, sizeof (buffer), "%.*f", std::min (decimalsFor (magnitude), 15), value);
    return reduceNumberText (buffer);
}

std::string toJsonText (const juce::var& value)
{
    std::string out;
    out.reserve (256);
    appendValue (out, value);
    return out;
}

std::string sanitiseUtf8 (const char* data, size_t size)
{
    // U+FFFD as its three UTF-8 bytes.
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve (size);
    const auto* bytes = reinterpret_cast<const unsigned char*> (data);
    size_t i = 0;
    // Stops at the first NUL byte even when size reaches further, so nothing after it is kept.
    while (i < size && bytes[i] != 0)
    {
        const unsigned char b = bytes[i];
        int length = 0;
        uint32_t cp = 0;
        if (b < 0x80) { out += static_cast<char> (b); ++i; continue; }
        // Lead bytes 0xC0, 0xC1, 0xF5 to 0xFF and stray continuation bytes leave length at 0, so
        // they count as invalid. Starting at 0xC2 also rules out overlong two-byte forms.
        if (b >= 0xC2 && b <= 0xDF) { length = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { length = 3; cp = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { length = 4; cp = b & 0x07; }

        // The whole sequence must fit before size, and each following byte must have the 10xxxxxx
        // form.
        bool valid = length > 0 && i + static_cast<size_t> (length) <= size;
        for (int k = 1; valid && k < length; ++k)
        {
            const unsigned char cont = bytes[i + static_cast<size_t> (k)];
            valid = (cont & 0xC0) == 0x80;
            cp = (cp << 6) | (cont & 0x3F);
        }
        // Rejects overlong three-byte forms below 0x800, surrogates, and four-byte values outside
        // 0x10000 to 0x10FFFF.
        if (valid)
            valid = ! (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)))
                 && ! (length == 4 && (cp < 0x10000 || cp > 0x10FFFF));

        if (valid)
        {
            out.append (data + i, static_cast<size_t> (length));
            i += static_cast<size_t> (length);
        }
        else
        {
            // Only one byte is replaced before decoding resumes. For example, E2 82 41 gives
            // U+FFFD for E2, U+FFFD for 82, then "A".
            out += replacement;
            ++i;
        }
    }
    return out;
}

juce::var parseCommandLine (const std::string& lineBytes)
{
    const auto text = sanitiseUtf8 (lineBytes.data(), lineBytes.size());
    const auto line = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    // A line the walk refuses comes back as a void var, just as text that is not JSON does.
    if (! ParserWalk (line.getCharPointer()).safeToParse())
        return {};
    return juce::JSON::parse (line);
}

bool isJsonObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

bool hasMember (const juce::var& value, const juce::Identifier& name)
{
    auto* object = value.getDynamicObject();
    return object != nullptr && object->hasProperty (name);
}

juce::var memberOr (const juce::var& value, const juce::Identifier& name, const juce::var& fallback)
{
    auto* object = value.getDynamicObject();
    if (object != nullptr && object->hasProperty (name))
        return object->getProperty (name);
    return fallback;
}

juce::String textOf (const juce::var& value)
{
    // isObject is also true for arrays, so both are written as JSON text rather than through
    // var::toString.
    if (value.isObject())   // arrays too
    {
        const auto text = toJsonText (value);
        return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    }
    return value.toString();
}

juce::String textMember (const juce::var& object, const juce::Identifier& name)
{
    return textOf (memberOr (object, name));
}

double finiteNumber (const juce::var& value)
{
    // Uses var's own conversion, then maps NaN and infinities to 0.
    const auto number = static_cast<double> (value);
    return std::isfinite (number) ? number : 0.0;
}

double numberMember (const juce::var& object, const char* name, double whenMissing)
{
    // Checking presence first means a member that holds non-numeric text gives 0, not whenMissing.
    return hasMember (object, name) ? finiteNumber (memberOr (object, name)) : whenMissing;
}

} // namespace larkpin
