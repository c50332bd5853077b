#include "host/StrictJson.h"

#include "host/JsonText.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace larkpin
{
namespace
{
using Json = nlohmann::ordered_json;

// Builds the value as the parser reads it, and stops the parse at the first level too deep,
// so no line, however nested, costs more than the limit allows.
class ValueBuilder final : public nlohmann::json_sax<Json>
{
public:
    juce::var result;

    bool null() override { return add (juce::var()); }
    bool boolean (bool value) override { return add (value); }
    bool number_integer (number_integer_t value) override { return add (static_cast<juce::int64> (value)); }
    bool number_unsigned (number_unsigned_t value) override
    {
        if (value <= static_cast<number_unsigned_t> (std::numeric_limits<juce::int64>::max()))
            return add (static_cast<juce::int64> (value));
        return add (static_cast<double> (value));
    }
    bool number_float (number_float_t value, const string_t&) override { return add (value); }
    bool string (string_t& value) override { return add (juce::String::fromUTF8 (value.data(), static_cast<int> (value.size()))); }
    bool binary (binary_t&) override { return false; }

    bool start_object (std::size_t) override { return open (juce::var (new juce::DynamicObject())); }
    bool key (string_t& name) override
    {
        pendingKey = juce::String::fromUTF8 (name.data(), static_cast<int> (name.size()));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array (std::size_t) override { return open (juce::var (juce::Array<juce::var>())); }
    bool end_array() override { return close(); }

    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open (juce::var container)
    {
        if (static_cast<int> (open_.size()) >= maxCommandNesting)
            return false;
        const int index = place (container);
        open_.push_back ({ container, index });
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    bool add (const juce::var& value)
    {
        place (value);
        return true;
    }

    // Puts the value into the innermost open container (or makes it the result).
    int place (const juce::var& value)
    {
        if (open_.empty())
        {
            result = value;
            return -1;
        }
        auto& parent = open_.back().container;
        if (auto* object = parent.getDynamicObject())
        {
            // No command reads a member without a name; a name is never empty in the engine.
            if (pendingKey.isNotEmpty())
                object->setProperty (juce::Identifier (pendingKey), value);
            return -1;
        }
        parent.getArray()->add (value);
        return parent.size() - 1;
    }

    struct Open
    {
        juce::var container;
        int index;
    };
    std::vector<Open> open_;
    juce::String pendingKey;
};
} // namespace

juce::var parseStrictJson (const std::string& lineBytes)
{
    ValueBuilder builder;
    const bool ok = Json::sax_parse (lineBytes, &builder, nlohmann::detail::input_format_t::json, true, false);
    return ok ? builder.result : juce::var();
}

} // namespace larkpin
