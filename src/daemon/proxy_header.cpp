#include "proxy_header.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr char text_signature[] = "PROXY ";
constexpr std::size_t text_signature_size = sizeof text_signature - 1;
constexpr std::uint8_t binary_signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The signature, the version and command, the family and transport, and
// the length of the rest.
constexpr std::size_t binary_fixed_size = 16;
constexpr unsigned binary_version = 2;
constexpr unsigned command_local = 0;
constexpr unsigned command_proxy = 1;
constexpr unsigned family_inet = 1;
constexpr unsigned family_inet6 = 2;
constexpr unsigned family_last = 3;
constexpr unsigned transport_stream = 1;
constexpr unsigned transport_last = 2;
// Both addresses and both ports.
constexpr std::size_t inet_block_size = 4 + 4 + 2 + 2;
constexpr std::size_t inet6_block_size = 16 + 16 + 2 + 2;
// The longest IPv6 address in hexadecimal groups.
constexpr std::size_t text_ipv6_longest = 39;

proxy_header need_more()
{
    return {};
}

proxy_header invalid(const char* why)
{
    proxy_header header;
    header.progress = header_progress::invalid;
    header.why = why;
    return header;
}

proxy_header done(std::size_t length)
{
    proxy_header header;
    header.progress = header_progress::done;
    header.length = length;
    return header;
}

// Whether the bytes agree with the literal as far as both go.
bool agrees_with(const void* bytes, std::size_t size, const void* literal, std::size_t literal_size)
{
    return std::memcmp(bytes, literal, std::min(size, literal_size)) == 0;
}

// An address and port in network order, as the connection's own peer
// would be: an IPv4 address in IPv6 clothing is that IPv4 address.
peer_address peer_at(sa_family_t family, const std::uint8_t* address, const std::uint8_t* port)
{
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        std::memcpy(&ipv4.sin_addr, address, 4);
        std::memcpy(&ipv4.sin_port, port, 2);
    } else {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        std::memcpy(&ipv6.sin6_addr, address, 16);
        std::memcpy(&ipv6.sin6_port, port, 2);
    }
    return peer_of(storage);
}

// The text form

// A stretch of the header's line.
struct field {
    const char* text = nullptr;
    std::size_t size = 0;
};

bool is_digit(char character)
{
    return character >= '0' && character <= '9';
}

bool is_text(const field& part, const char* literal)
{
    return part.size == std::strlen(literal) && std::memcmp(part.text, literal, part.size) == 0;
}

// A decimal number of at most digits digits, without a leading zero,
// taken from the start of text; the number of characters it took, 0 when
// there is none.
std::size_t take_decimal(const char* text, std::size_t size, std::size_t digits, unsigned& value)
{
    std::size_t taken = 0;
    value = 0;
    while (taken < size && taken < digits && is_digit(text[taken])) {
        value = value * 10 + static_cast<unsigned>(text[taken] - '0');
        ++taken;
    }
    return taken > 1 && text[0] == '0' ? 0 : taken;
}

// Four numbers from 0 to 255, a single dot between each two, no leading
// zero (which some would read as octal), into the first 4 bytes.
bool read_text_ipv4(const field& part, std::uint8_t (&address)[16])
{
    std::size_t at = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        if (index > 0) {
            if (at == part.size || part.text[at] != '.') {
                return false;
            }
            ++at;
        }
        unsigned value = 0;
        const std::size_t taken = take_decimal(part.text + at, part.size - at, 3, value);
        if (taken == 0 || value > 255) {
            return false;
        }
        address[index] = static_cast<std::uint8_t>(value);
        at += taken;
    }
    return at == part.size;
}

// Hexadecimal groups and colons, one double colon at most, as the C
// library reads them; no dotted IPv4 tail, which the protocol does not
// have.
bool read_text_ipv6(const field& part, std::uint8_t (&address)[16])
{
    if (part.size == 0 || part.size > text_ipv6_longest) {
        return false;
    }
    char text[text_ipv6_longest + 1] = {};
    for (std::size_t index = 0; index < part.size; ++index) {
        const char character = part.text[index];
        const bool hexadecimal = is_digit(character) || (character >= 'a' && character <= 'f') ||
                                 (character >= 'A' && character <= 'F');
        if (!hexadecimal && character != ':') {
            return false;
        }
        text[index] = character;
    }
    return inet_pton(AF_INET6, text, address) == 1;
}

bool read_text_port(const field& part, std::uint8_t (&port)[2])
{
    unsigned value = 0;
    if (part.size == 0 || take_decimal(part.text, part.size, 5, value) != part.size ||
        value > 65535) {
        return false;
    }
    port[0] = static_cast<std::uint8_t>(value >> 8U);
    port[1] = static_cast<std::uint8_t>(value & 0xffU);
    return true;
}

// The protocol, both addresses and both ports, each after a single space.
constexpr std::size_t text_fields = 5;

// Splits what follows "PROXY " on single spaces; false when there are not
// exactly text_fields of them, or one is empty.
bool split_fields(const char* text, std::size_t size, field (&fields)[text_fields])
{
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= size; ++at) {
        if (at < size && text[at] != ' ') {
            continue;
        }
        if (at == start || count == text_fields) {
            return false;
        }
        fields[count++] = {text + start, at - start};
        start = at + 1;
    }
    return count == text_fields;
}

// The fields of a whole TCP4 or TCP6 line, its CR LF left out.
proxy_header read_text_fields(const char* text, std::size_t size, std::size_t length)
{
    field fields[text_fields];
    if (!split_fields(text, size, fields)) {
        return invalid("not five fields after PROXY, a single space apart");
    }
    const sa_family_t family = is_text(fields[0], "TCP4") ? AF_INET : AF_INET6;
    std::uint8_t addresses[2][16] = {};
    for (std::size_t index = 0; index < 2; ++index) {
        const bool read = family == AF_INET ? read_text_ipv4(fields[1 + index], addresses[index])
                                            : read_text_ipv6(fields[1 + index], addresses[index]);
        if (!read) {
            return invalid(index == 0 ? "bad source address" : "bad destination address");
        }
    }
    std::uint8_t ports[2][2] = {};
    for (std::size_t index = 0; index < 2; ++index) {
        if (!read_text_port(fields[3 + index], ports[index])) {
            return invalid(index == 0 ? "bad source port" : "bad destination port");
        }
    }
    proxy_header header = done(length);
    header.relayed = true;
    header.source = peer_at(family, addresses[0], ports[0]);
    header.destination = peer_at(family, addresses[1], ports[1]);
    return header;
}

// Whether what follows "PROXY " can still begin one of the protocols.
bool could_be_protocol(const char* text, std::size_t size)
{
    return agrees_with(text, size, "TCP4 ", 5) || agrees_with(text, size, "TCP6 ", 5) ||
           agrees_with(text, size, "UNKNOWN", 7);
}

// "PROXY TCP4 SOURCE DESTINATION SOURCE-PORT DESTINATION-PORT\r\n", TCP6
// the same, or "PROXY UNKNOWN" and anything up to the CR LF: one line of
// 107 bytes at most.
proxy_header read_text_header(const std::uint8_t* bytes, std::size_t size)
{
    const auto* line = reinterpret_cast<const char*>(bytes);
    if (!agrees_with(line, size, text_signature, text_signature_size)) {
        return invalid("not a PROXY header");
    }
    const void* feed = std::memchr(line, '\n', std::min(size, proxy_text_longest));
    const char* rest = line + text_signature_size;
    const std::size_t rest_size = size > text_signature_size ? size - text_signature_size : 0;
    if (feed == nullptr) {
        if (!could_be_protocol(rest, rest_size)) {
            return invalid("unknown protocol");
        }
        return size >= proxy_text_longest ? invalid("no end of line within 107 bytes")
                                          : need_more();
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - line);
    if (line[end - 1] != '\r') {
        return invalid("a line feed without a carriage return");
    }
    const std::size_t length = end + 1;
    // What follows "PROXY ", without the CR LF.
    const std::size_t content_size = end - 1 - text_signature_size;
    if (content_size >= 7 && std::memcmp(rest, "UNKNOWN", 7) == 0 &&
        (content_size == 7 || rest[7] == ' ')) {
        // The proxy could not tell; whatever else the line says is ignored.
        return done(length);
    }
    if (!agrees_with(rest, content_size, "TCP4 ", 5) &&
        !agrees_with(rest, content_size, "TCP6 ", 5)) {
        return invalid("unknown protocol");
    }
    return read_text_fields(rest, content_size, length);
}

// The binary form

// The 16 fixed bytes, then the address block and any extensions, as many
// bytes as the length says.
proxy_header read_binary_header(const std::uint8_t* bytes, std::size_t size)
{
    if (!agrees_with(bytes, size, binary_signature, sizeof binary_signature)) {
        return invalid("not a PROXY header");
    }
    const unsigned command = size > 12 ? bytes[12] & 0x0fU : command_local;
    if (size > 12 && bytes[12] >> 4U != binary_version) {
        return invalid("version other than 2");
    }
    if (command != command_local && command != command_proxy) {
        return invalid("unknown command");
    }
    const unsigned family = size > 13 ? bytes[13] >> 4U : 0;
    const unsigned transport = size > 13 ? bytes[13] & 0x0fU : 0;
    // A LOCAL header's family is ignored, whatever it is.
    if (command == command_proxy && family > family_last) {
        return invalid("unknown address family");
    }
    if (command == command_proxy && transport > transport_last) {
        return invalid("unknown transport");
    }
    if (size < binary_fixed_size) {
        return need_more();
    }
    const std::size_t rest = (std::size_t{bytes[14]} << 8U) | bytes[15];
    const std::size_t length = binary_fixed_size + rest;
    if (length > proxy_header_longest) {
        return invalid("longer than 1072 bytes");
    }
    // TCP over IPv4 or IPv6 is what the header relays; for anything else
    // the protocol asks to use the connection's own peer.
    const bool relayed = command == command_proxy && transport == transport_stream &&
                         (family == family_inet || family == family_inet6);
    const std::size_t block_size = family == family_inet ? inet_block_size : inet6_block_size;
    if (relayed && rest < block_size) {
        return invalid("address block too short for its family");
    }
    if (size < length) {
        return need_more();
    }
    proxy_header header = done(length);
    if (relayed) {
        const sa_family_t address_family = family == family_inet ? AF_INET : AF_INET6;
        const std::size_t address_size = family == family_inet ? 4 : 16;
        const std::uint8_t* block = bytes + binary_fixed_size;
        header.relayed = true;
        header.source = peer_at(address_family, block, block + 2 * address_size);
        header.destination =
            peer_at(address_family, block + address_size, block + 2 * address_size + 2);
    }
    return header;
}

} // namespace

proxy_header read_proxy_header(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0) {
        return need_more();
    }
    if (bytes[0] == static_cast<std::uint8_t>(text_signature[0])) {
        return read_text_header(bytes, size);
    }
    return read_binary_header(bytes, size);
}
