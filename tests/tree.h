#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// One node of a chunk tree: the "AT&T" marker, a plain chunk or a form.
struct Node {
    bool is_marker = false;
    std::string id;
    std::string form_type;      // set for forms
    Bytes data;                 // plain chunks
    std::vector<Node> children; // forms
    std::optional<std::uint32_t> length; // a falsified length field
    bool pad = true;            // write the pad byte after odd data
};

Node marker();
Node chunk(const std::string& id, Bytes data);
Node form(const std::string& type, std::vector<Node> children);
// The same node with its length field replaced by length.
Node with_length(Node node, std::uint32_t length);
// The same node without the pad byte behind odd data.
Node without_pad(Node node);

// Ten bytes of page information whose flags byte is flags.
Bytes info_flags(unsigned char flags);
// A page: FORM:DJVU with INFO and one more chunk.
Node page(unsigned char flags);

// The file bytes of a sequence of nodes, lengths and pad bytes computed.
Bytes serialize(const std::vector<Node>& nodes);
// Big-endian four bytes of value.
Bytes be32(std::uint32_t value);
// The characters of s as bytes.
Bytes text(const std::string& s);
// a followed by b.
Bytes concat(Bytes a, const Bytes& b);
