/*
 * Turns a JSON description into the header's prefix bytes, placing each field by the layout table
 * and not by what the document says. prefixFromDescription zero-fills the prefix and passes the
 * array entries in order to putField, which checks the id and keys and then lets putHex or
 * putValue write the bytes. The first error stops the run, and its message travels back through
 * the shared error string. The set of ids seen so far lasts for one document.
 */
#include "description.h"

#include "quv/hex.h"
#include "quv_image_layout.h"

#include <nlohmann/json.hpp>

#include <set>

namespace quv_sign {
namespace {

namespace layout = quv::layout;
using nlohmann::json;

// The payload size field is named by its id, so it counts as computed whatever supplier the layout
// gives it.
bool computed(const layout::Field& f) {
    return f.supplier != layout::Supplier::kCaller || f.id == layout::kPayloadId;
}

std::string name(const layout::Field& f) { return "field " + std::to_string(f.id); }

std::string bytesOf(std::uint32_t size) {
    return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

// The length is checked first, so the loop can read two digits per byte without running past the
// text. For a 4-byte field, "5a4e5231" gives 5a 4e 52 31. A bad digit may leave earlier bytes
// written; prefixFromDescription clears them.
bool putHex(const layout::Field& f, const json& value, std::uint8_t* out, std::string& error) {
    if (!value.is_string()) {
        error = name(f) + ": \"hex\" must be a string of hex digits";
        return false;
    }
    const std::string text = value.get<std::string>();
    if (text.size() != std::size_t{f.size} * 2) {
        error = name(f) + " takes " + bytesOf(f.size) + " (" + std::to_string(f.size * 2) +
                " hex digits), not " + std::to_string(text.size()) + " digits";
        return false;
    }
    for (std::size_t i = 0; i < f.size; ++i) {
        const int hi = quv::hex::digitValue(text[2 * i]);
        const int lo = quv::hex::digitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            error = name(f) + ": \"hex\" holds a character that is not a hex digit";
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool putValue(const layout::Field& f, const json& value, const json* order, std::uint8_t* out,
              std::string& error) {
    // Fractions and numbers written like 7.0 are refused as well, since the parser stores them as
    // floating point.
    if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() &&
                                       value.get<std::int64_t>() < 0)) {
        error = name(f) + ": \"value\" must be an unsigned integer";
        return false;
    }
    if (!order || !order->is_string() ||
        (order->get<std::string>() != "little" && order->get<std::string>() != "big")) {
        error = name(f) + ": a \"value\" needs \"byteOrder\": \"little\" or \"big\"";
        return false;
    }
    const std::uint64_t v = value.get<std::uint64_t>();
    // The size test comes first because shifting a 64-bit value by 64 or more is undefined, and 8
    // bytes hold any such value. For a 1-byte field, 255 >> 8 is 0 and fits, while 256 >> 8 is 1
    // and is refused.
    if (f.size < 8 && v >> (8 * f.size) != 0) {
        error = name(f) + ": the value " + std::to_string(v) + " does not fit in " + bytesOf(f.size);
        return false;
    }
    const bool little = order->get<std::string>() == "little";
    for (std::uint32_t i = 0; i < f.size; ++i) {
        // Byte i counts from the least significant end. In a 4-byte field, 7 becomes 07 00 00 00
        // as little and 00 00 00 07 as big. Fields wider than 8 bytes get zeros in the remaining
        // high positions.
        const std::uint8_t byte = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
        out[little ? i : f.size - 1 - i] = byte;
    }
    return true;
}

// The prefix must already have its full size, since bytes are written at the field's offset
// without growing it.
bool putField(const json& entry, std::vector<std::uint8_t>& prefix, std::set<std::uint32_t>& seen,
              std::string& error) {
    // The id is compared as 64 bits before it is narrowed: 4294967296 would otherwise turn into 0
    // and pass as field 0. A negative id is not stored as unsigned and fails here too.
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
        entry["id"].get<std::uint64_t>() >= layout::kFieldCount) {
        error = "every entry of \"fields\" needs an \"id\" from 0 to " +
                std::to_string(layout::kFieldCount - 1);
        return false;
    }
    const layout::Field& f = layout::field(entry["id"].get<std::uint32_t>());
    // Recorded before the computed test, so a repeated computed field is an error even though its
    // contents are ignored.
    if (!seen.insert(f.id).second) {
        error = name(f) + " is given twice";
        return false;
    }
    if (computed(f)) return true;  // made when the image is built
    for (const auto& [key, value] : entry.items()) {
        if (key == "offset" || key == "size") {
            const std::uint32_t expected = key == "offset" ? f.offset : f.size;
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() != expected) {
                error = name(f) + ": its " + key + " is " + std::to_string(expected) +
                        " in the header layout";
                return false;
            }
        } else if (key != "id" && key != "hex" && key != "value" && key != "byteOrder") {
            error = name(f) + ": unknown key \"" + key + "\" (a field takes hex, or value and byteOrder)";
            return false;
        }
    }
    const bool hex = entry.contains("hex");
    const bool value = entry.contains("value");
    // Equal flags mean that both keys are present or neither is.
    if (hex == value) {
        error = name(f) + " needs either \"hex\" or \"value\" (with \"byteOrder\")";
        return false;
    }
    if (hex && entry.contains("byteOrder")) {
        error = name(f) + ": \"byteOrder\" goes with \"value\", not with \"hex\"";
        return false;
    }
    std::uint8_t* out = prefix.data() + f.offset;
    if (hex) return putHex(f, entry["hex"], out, error);
    return putValue(f, entry["value"], entry.contains("byteOrder") ? &entry["byteOrder"] : nullptr, out,
                    error);
}

}  // namespace

bool prefixFromDescription(const std::string& text, std::vector<std::uint8_t>& prefix,
                           std::string& error) {
    prefix.assign(layout::kSignedPrefixSize, 0);
    // With the last argument false, malformed text yields a discarded value instead of an
    // exception.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error = "not JSON";
        return false;
    }
    // The order matters: operator[] on a const object requires the key to exist, so contains has
    // to come before it. An empty array is accepted and leaves the prefix all zeros.
    if (!doc.is_object() || !doc.contains("fields") || !doc["fields"].is_array()) {
        error = "a description is an object with a \"fields\" array";
        return false;
    }
    std::set<std::uint32_t> seen;
    for (const json& entry : doc["fields"]) {
        if (!putField(entry, prefix, seen, error)) {
            // Drops what earlier entries wrote, so a failed call does not leave a half-filled
            // prefix.
            prefix.assign(layout::kSignedPrefixSize, 0);
            return false;
        }
    }
    return true;
}

}  // namespace quv_sign
