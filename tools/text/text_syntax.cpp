// SPDX-License-Identifier: MIT
// Parsing channel names, cansend frames, bit rates and candump filters.
#include "text/text_syntax.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// The adapter's timing pairs for the usual bit rates (16 MHz clock).
constexpr BitrateName kBitrateNames[] = {
    {"5k", 0xBF, 0xFF},   {"10k", 0x31, 0x1C},  {"20k", 0x18, 0x1C},  {"40k", 0x87, 0xFF},  {"50k", 0x09, 0x1C},
    {"80k", 0x83, 0xFF},  {"100k", 0x04, 0x1C}, {"125k", 0x03, 0x1C}, {"200k", 0x81, 0xFA}, {"250k", 0x01, 0x1C},
    {"400k", 0x80, 0xFA}, {"500k", 0x00, 0x1C}, {"666k", 0x80, 0xB6}, {"800k", 0x00, 0x16}, {"1M", 0x00, 0x14},
};

// parseSendType() also accepts the value as a single character, so a value above 9 could be given
// only by name.
constexpr SendTypeName kSendTypeNames[] = {
    {"normal", SEND_TYPE_NORMAL},
    {"single", SEND_TYPE_SINGLE},
    {"self", SEND_TYPE_SELF_RECEPTION},
    {"single-self", SEND_TYPE_SINGLE_SELF},
};

constexpr uint32_t kControllerClockHz = 16'000'000;
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
// The number of digits, not the value, selects the format, both in parseFrame() and in
// parseFilterList().
constexpr size_t kStandardIdDigits = 3;
constexpr size_t kExtendedIdDigits = 8;
constexpr size_t kMaxDataBytes = 8;
constexpr std::string_view kInterfacePrefix = "velmora";

std::string quoted(std::string_view text) { return quotedExcerpt(text); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // tolower() is undefined for negative values, and a plain char above 0x7F may be negative,
    // hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whole text as a number in the given base; false for anything else.
template <typename Number>
bool parseWhole(std::string_view text, int base, Number& value) {
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end test refuses trailing text: "12x" converts 12 but stops at the x. A number too large
    // for the type sets an error and returns false too.
    return error == std::errc() && end == text.data() + text.size();
}

std::string_view withoutHexPrefix(std::string_view text) {
    // A bare "0x" keeps its prefix and then fails in parseHex(), because x is not a hex digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

// A hex number of at most maxDigits digits, 0x prefix optional.
bool parseHex(std::string_view text, size_t maxDigits, uint32_t& value) {
    text = withoutHexPrefix(text);
    // The limit counts digits after the prefix, so 0x1C fits a limit of 2 while 001 does not.
    // Empty text gets through all_of() and is refused by parseWhole().
    return text.size() <= maxDigits && std::all_of(text.begin(), text.end(), isHexDigit) && parseWhole(text, 16, value);
}

// Both characters must already be known to be hex digits, as the conversion result is not checked
// here.
uint8_t hexByte(char high, char low) {
    uint8_t value = 0;
    const char digits[2] = {high, low};
    std::from_chars(digits, digits + 2, value, 16);
    return value;
}

// Collects the digits first and writes to the frame only once every check has passed. "11.22"
// becomes "1122" and then the bytes 0x11 and 0x22; "1.122" fails because one digit stands before
// the dot. Empty data gives length 0. frameText serves only the messages.
void parseFrameData(std::string_view frameText, std::string_view data, CanFrame& frame) {
    std::string digits;
    for (size_t i = 0; i < data.size(); ++i) {
        // A dot may only stand between two whole bytes.
        if (data[i] == '.' && digits.size() % 2 == 0 && !digits.empty() && i + 1 < data.size()) continue;
        if (!isHexDigit(data[i]))
            throw usageError("bad frame " + quoted(frameText) + ": data must be hex bytes, optionally split by dots");
        digits += data[i];
    }
    if (digits.size() % 2 != 0)
        throw usageError("bad frame " + quoted(frameText) + ": data must be whole bytes of two hex digits");
    if (digits.size() / 2 > kMaxDataBytes)
        throw usageError("bad frame " + quoted(frameText) + ": more than 8 data bytes");
    frame.data_length = static_cast<uint8_t>(digits.size() / 2);
    for (size_t i = 0; i < frame.data_length; ++i) frame.data[i] = hexByte(digits[2 * i], digits[2 * i + 1]);
}

// Both registers store their fields less one: 1 for the prescaler, and 3 for the fixed quantum
// plus two segments. Pair 0x00:0x1C gives prescaler 1 and 3 + 12 + 1 = 16 quanta, so 32 clocks.
// The result is at least 6, so callers can divide by it.
uint32_t clocksPerBit(uint8_t timing0, uint8_t timing1) {
    const uint32_t prescaler = (timing0 & 0x3Fu) + 1;
    const uint32_t quantaPerBit = 3 + (timing1 & 0x0Fu) + ((timing1 >> 4) & 0x07u);
    return 2 * prescaler * quantaPerBit;
}

// 500000, 500k, 0.5M, 1000K: a rate in bit/s, or nothing.
std::optional<double> bitsPerSecondText(std::string_view text) {
    double scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) scale = 1e3;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) scale = 1e6;
    // One suffix is removed at most; "500kk" leaves "500k", which parseWhole() refuses.
    if (scale != 1) text.remove_suffix(1);
    const size_t dot = text.find('.');
    uint32_t whole = 0;
    uint32_t fraction = 0;
    // Without a dot, find() returns npos and substr() takes the whole text. Digits are required on
    // both sides of a dot, so ".5M" and "5.M" are refused.
    if (!parseWhole(text.substr(0, dot), 10, whole)) return std::nullopt;
    double rate = whole;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        if (digits.size() > 6 || !parseWhole(digits, 10, fraction)) return std::nullopt;
        // The fraction is read as an integer and scaled by its digit count, which keeps leading
        // zeros meaningful: "05" gives 5 / 100.
        rate += fraction / std::pow(10.0, double(digits.size()));
    }
    return rate * scale;
}

std::string bitrateNameList() {
    std::string list;
    for (const BitrateName& entry : kBitrateNames) list += (list.empty() ? "" : ", ") + std::string(entry.name);
    return list;
}

}  // namespace

std::string quotedExcerpt(std::string_view text) {
    std::string excerpt(text.substr(0, kQuotedCharacters));
    // Bytes above 0x7F fail one of the two tests whether char is signed or not.
    for (char& c : excerpt)
        if (c < ' ' || c > '~') c = '?';
    return "'" + excerpt + (text.size() > kQuotedCharacters ? "'..." : "'");
}

// The spans view static tables, so they stay valid for the whole run.
std::span<const BitrateName> bitrateNames() { return kBitrateNames; }
std::span<const SendTypeName> sendTypeNames() { return kSendTypeNames; }

uint32_t bitsPerSecond(uint8_t timing0, uint8_t timing1) {
    const uint32_t clocks = clocksPerBit(timing0, timing1);
    // Adding half the divisor rounds to the nearest: 24 clocks per bit give 666667, where plain
    // division would give 666666.
    return (kControllerClockHz + clocks / 2) / clocks;
}

ChannelAddress parseChannelAddress(std::string_view text) {
    // velmoraD.C, the name in logs and on screen, is D:C.
    std::string_view address = text;
    char separator = ':';
    // The prefix fixes the separator, so velmora0.1 and 0:1 are accepted while velmora0:1 and 0.1
    // are not.
    if (address.substr(0, kInterfacePrefix.size()) == kInterfacePrefix) {
        address.remove_prefix(kInterfacePrefix.size());
        separator = '.';
    }
    // Splits at the first separator. In "0:1:2" the channel text is "1:2", which fails as a
    // number.
    const size_t split = address.find(separator);
    const std::string expected = ": expected DEV:CH (or velmoraDEV.CH) with DEV 0..15 and CH 0 or 1, for instance 0:1";
    if (split == std::string_view::npos) throw usageError("bad DEV:CH " + quoted(text) + expected);
    ChannelAddress result{};
    // The limits come from the library's constants but the messages spell them out, so a changed
    // constant needs new wording here and in expected.
    if (!parseWhole(address.substr(0, split), 10, result.device) || result.device >= VELMORA_MAX_DEVICES)
        throw usageError("bad DEV:CH " + quoted(text) + ": device must be 0..15");
    if (!parseWhole(address.substr(split + 1), 10, result.channel) || result.channel >= VELMORA_CHANNELS)
        throw usageError("bad DEV:CH " + quoted(text) + ": channel must be 0 or 1");
    return result;
}

CanFrame parseFrame(std::string_view text) {
    // Splits at the first '#'. A second one lands in the data and is refused there as not hex.
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos)
        throw usageError("bad frame " + quoted(text) + ": expected ID#DATA, for instance 123#DEADBEEF");
    const std::string_view id = text.substr(0, hash);
    const std::string_view data = text.substr(hash + 1);
    // Starts from zero, so a remote frame, which returns before any data is parsed, has zero data
    // bytes.
    CanFrame frame{};
    if (id.size() != kStandardIdDigits && id.size() != kExtendedIdDigits)
        throw usageError("bad frame " + quoted(text) + ": identifier must be 3 (standard) or 8 (extended) hex digits");
    if (!std::all_of(id.begin(), id.end(), isHexDigit) || !parseWhole(id, 16, frame.identifier))
        throw usageError("bad frame " + quoted(text) + ": identifier is not hex");
    frame.extended_flag = id.size() == kExtendedIdDigits;
    // The digit count alone does not bound the value: 800 has three digits and 20000000 has eight,
    // yet both are above their limit.
    if (frame.extended_flag ? frame.identifier > kMaxExtendedId : frame.identifier > kMaxStandardId)
        throw usageError(
            "bad frame " + quoted(text) +
            (frame.extended_flag ? ": extended identifier above 1FFFFFFF" : ": standard identifier above 7FF"));
    if (!data.empty() && (data.front() == 'R' || data.front() == 'r')) {
        frame.remote_flag = 1;
        const std::string_view length = data.substr(1);
        if (length.size() > 1 || (length.size() == 1 && (length[0] < '0' || length[0] > '8')))
            throw usageError("bad frame " + quoted(text) + ": a remote frame takes R or R0..R8");
        // R4 sets length 4 without data bytes, and a plain R means 0. R9 and R04 were refused
        // above.
        frame.data_length = length.empty() ? 0 : static_cast<uint8_t>(length[0] - '0');
        return frame;
    }
    parseFrameData(text, data, frame);
    return frame;
}

// Tries a name, then a rate, then a raw register pair; the colon separates the last two. The
// returned rate is computed from the pair in every case, so 666k reports 666667 and not 666000.
BusTiming parseBitrate(std::string_view text) {
    for (const BitrateName& entry : kBitrateNames)
        if (equalIgnoringCase(text, entry.name))
            return {entry.timing0, entry.timing1, bitsPerSecond(entry.timing0, entry.timing1)};
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (const auto rate = bitsPerSecondText(text))
            for (const BitrateName& entry : kBitrateNames) {
                // The rate the pair gives exactly (666 666.7 bit/s for 666k), or its name's.
                const double exact = double(kControllerClockHz) / clocksPerBit(entry.timing0, entry.timing1);
                // Within 1 bit/s of the exact rate, both 666666 and 666667 find the 666k entry.
                // The second test reads the name itself as a rate, which lets 666000 find it too.
                if (std::abs(*rate - exact) < 1 || *rate == bitsPerSecondText(entry.name))
                    return {entry.timing0, entry.timing1, bitsPerSecond(entry.timing0, entry.timing1)};
            }
        throw usageError("bad bit rate " + quoted(text) + ": expected " + bitrateNameList() +
                         " (also in bit/s: 500000, 1000k) or timing bytes like 0x00:0x1C");
    }
    uint32_t timing0 = 0;
    uint32_t timing1 = 0;
    if (!parseHex(text.substr(0, colon), 2, timing0) || !parseHex(text.substr(colon + 1), 2, timing1))
        throw usageError("bad bit rate " + quoted(text) + ": expected " + bitrateNameList() +
                         " or timing bytes like 0x00:0x1C");
    // parseHex() allowed two digits at most, so the casts lose nothing.
    const auto t0 = static_cast<uint8_t>(timing0);
    const auto t1 = static_cast<uint8_t>(timing1);
    return {t0, t1, bitsPerSecond(t0, t1)};
}

AcceptanceFilter parseAcceptancePair(std::string_view text) {
    const size_t colon = text.find(':');
    AcceptanceFilter filter{};
    // The npos test must come first: npos + 1 wraps to 0, and the whole text would be read as the
    // mask.
    if (colon == std::string_view::npos || !parseHex(text.substr(0, colon), 8, filter.code) ||
        !parseHex(text.substr(colon + 1), 8, filter.mask))
        throw usageError("bad acceptance pair " + quoted(text) +
                         ": expected CODE:MASK, two hex words like 0x24600000:0x001FFFFF");
    return filter;
}

FilterList parseFilterList(std::string_view text) {
    FilterList list;
    const std::string expected =
        ": expected ID:MASK, ID~MASK or #ERRORMASK in hex, or j to join, comma-separated, like 123:7FF";
    size_t start = 0;
    // The item after the last comma is parsed even when empty, so empty text and a trailing comma
    // are both errors.
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        uint32_t value = 0;
        if (item == "j" || item == "J") {
            list.joined = true;
        } else if (!item.empty() && item.front() == '#') {
            if (!parseHex(item.substr(1), 8, value)) throw usageError("bad filter " + quoted(item) + expected);
            // A later error mask replaces an earlier one; they are not combined.
            list.errorMask = value;
        } else {
            const size_t split = item.find_first_of(":~");
            FrameFilter filter{};
            if (split == std::string_view::npos || !parseHex(item.substr(0, split), 8, filter.id) ||
                !parseHex(item.substr(split + 1), 8, filter.mask))
                throw usageError("bad filter " + quoted(item) + expected);
            // 00000123 is extended and 123 is standard, though the values are equal. The mask is
            // left alone, so the format matters only if the mask includes kFilterExtended: 123:7FF
            // also matches extended frames whose low 11 bits are 123.
            if (withoutHexPrefix(item.substr(0, split)).size() == kExtendedIdDigits) filter.id |= kFilterExtended;
            // filterWord() never sets this bit. If the mask kept it, an identifier that has it set
            // could match no frame.
            filter.mask &= ~kErrorFrameFlag;
            filter.inverted = item[split] == '~';
            list.filters.push_back(filter);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return list;
}

uint32_t filterWord(const CanFrame& frame) {
    // The identifier is cut to 29 bits so that stray high bits cannot pose as flags. An extended
    // remote frame with identifier 1 gives 0xC0000001.
    return (frame.identifier & kMaxExtendedId) | (frame.extended_flag ? kFilterExtended : 0) |
           (frame.remote_flag ? kFilterRemote : 0);
}

bool FilterList::passes(const CanFrame& frame) const {
    const uint32_t word = filterWord(frame);
    // Both sides are masked, so identifier bits outside the mask have no effect. Comparing with
    // inverted flips the outcome for ID~MASK.
    const auto matches = [word](const FrameFilter& f) { return ((word & f.mask) == (f.id & f.mask)) != f.inverted; };
    // all_of() is true for an empty range, so without this line a joined list with only an error
    // mask, such as "j,#1", would pass every frame.
    if (filters.empty()) return false;
    return joined ? std::all_of(filters.begin(), filters.end(), matches)
                  : std::any_of(filters.begin(), filters.end(), matches);
}

std::optional<AcceptanceFilter> acceptancePairFor(const FilterList& list) {
    // The adapter compares one word per frame: a standard identifier in bits
    // 31..21, an extended one in bits 31..3 with the remote bit at 2.
    if (list.filters.size() != 1) return std::nullopt;
    const FrameFilter& f = list.filters.front();
    // One code and mask pair cannot express "everything except". A filter that does not test the
    // format matches both formats, whose identifiers sit at different bit positions in the
    // adapter's word.
    if (f.inverted || !(f.mask & kFilterExtended)) return std::nullopt;
    if (!(f.id & kFilterExtended)) {
        // A set bit in the adapter's mask means "ignore", the opposite of a filter mask, hence
        // ~tested. 123:800007FF gives code 0x24600000 and mask 0x001FFFFF. Filter mask bits above
        // the low 11, including the remote bit, are dropped, which can only let more frames pass.
        const uint32_t tested = (f.mask & kMaxStandardId) << 21;
        return AcceptanceFilter{(f.id & kMaxStandardId) << 21, ~tested};
    }
    const uint32_t remoteBit = (f.mask & kFilterRemote) ? 0x4u : 0u;
    // The remote bit is tested only if the filter mask asks for it. 00000001:DFFFFFFF gives tested
    // 0xFFFFFFFC, so code 0x00000008 and mask 0x00000003.
    const uint32_t tested = (f.mask & kMaxExtendedId) << 3 | remoteBit;
    return AcceptanceFilter{((f.id & kMaxExtendedId) << 3 | ((f.id & kFilterRemote) ? 0x4u : 0u)) & tested, ~tested};
}

uint32_t parseNumber(std::string_view what, std::string_view text, uint32_t minimum) {
    uint32_t value = 0;
    // The only upper limit is the type's: 4294967296 does not fit in 32 bits and gets the same
    // message as a value below minimum.
    if (!parseWhole(text, 10, value) || value < minimum)
        throw usageError("bad " + std::string(what) + " " + quoted(text) + ": expected a whole number from " +
                         std::to_string(minimum));
    return value;
}

uint8_t parseSendType(std::string_view text) {
    for (const SendTypeName& entry : kSendTypeNames)
        if (text == entry.name || (text.size() == 1 && text[0] == char('0' + entry.sendType))) return entry.sendType;
    throw usageError("bad send type " + quoted(text) + ": expected 0 normal, 1 single, 2 self or 3 single-self");
}

}  // namespace velmora::tool
