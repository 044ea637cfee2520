/*
 * Builds chunk files in memory for the tests. Small functions make and alter Node values, and
 * serialize turns a list of them into bytes by writing each tree recursively. A form's children
 * are written to a buffer of their own first, because the length in front of them depends on their
 * size.
 */
#include "tree.h"

namespace {

void append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

void append_id(Bytes& out, const std::string& id)
{
    out.insert(out.end(), id.begin(), id.end());
}

void write_node(Bytes& out, const Node& node)
{
    if (node.is_marker) {
        append_id(out, "AT&T");
        return;
    }
    Bytes data;
    if (!node.form_type.empty()) {
        append_id(data, node.form_type);
        for (const Node& child : node.children)
            write_node(data, child);
    } else {
        data = node.data;
    }
    append_id(out, node.id);
    // A replaced length, even 0, changes only this field; the data still follows in full.
    append(out, be32(node.length ? *node.length : static_cast<std::uint32_t>(data.size())));
    append(out, data);
    // Three data bytes after an eight-byte header make 11, so a zero follows. The chunk's own
    // length stays 3, but an enclosing form counts the pad byte.
    if (node.pad && out.size() % 2 != 0)
        out.push_back(0);
}

} // namespace

Node marker()
{
    Node node;
    node.is_marker = true;
    return node;
}

Node chunk(const std::string& id, Bytes data)
{
    Node node;
    node.id = id;
    node.data = std::move(data);
    return node;
}

Node form(const std::string& type, std::vector<Node> children)
{
    Node node;
    node.id = "FORM";
    node.form_type = type;
    node.children = std::move(children);
    return node;
}

Node with_length(Node node, std::uint32_t length)
{
    node.length = length;
    return node;
}

Node without_pad(Node node)
{
    node.pad = false;
    return node;
}

// Width and height have the high byte first, the resolution the low byte first: 0x2C + 0x01 * 256
// = 300.
Bytes info_flags(unsigned char flags)
{
    // width 2550, height 3300, version 24/0, 300 dpi, gamma 22, then flags
    return {0x09, 0xF6, 0x0C, 0xE4, 0x18, 0x00, 0x2C, 0x01, 0x16, flags};
}

Node page(unsigned char flags)
{
    return form("DJVU", {chunk("INFO", info_flags(flags)), chunk("Sjbz", Bytes(7, 0))});
}

Bytes serialize(const std::vector<Node>& nodes)
{
    Bytes out;
    for (const Node& node : nodes)
        write_node(out, node);
    return out;
}

Bytes be32(std::uint32_t value)
{
    // Each cast keeps the low eight bits, so 258 becomes 0, 0, 1, 2.
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes concat(Bytes a, const Bytes& b)
{
    append(a, b);
    return a;
}
