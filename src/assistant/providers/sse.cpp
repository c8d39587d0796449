/*
 * Reads a streamed response body, cuts it into event frames and hands out the items a FrameParser
 * makes of them. SseStream::next drives it: pending items go first, then frames already buffered
 * are parsed, and only then does refill await another chunk. Framer finds the blank line that ends
 * a frame, and take_frame checks the UTF-8 of frames not known to be ASCII before they are parsed.
 * JsonScan and Shape let a parser read a frame without building a document; they work on views, so
 * a frame has to be used before the next append to the Framer.
 */
#include "assistant/providers/sse.h"

#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/json.h"

namespace velk::assistant::providers::sse {
namespace {

class ResponseSource final : public ChunkSource {
 public:
  explicit ResponseSource(std::unique_ptr<http::Response> r) : response_(std::move(r)) {}
  boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> next_chunk()
      override {
    return response_->next_chunk();
  }

 private:
  std::unique_ptr<http::Response> response_;
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each zero byte of `v` (and maybe of bytes above one).
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four bytes without a bounds check, so the caller has to make sure they are there: 00e9
// gives 0xE9.
bool hex4(const char* p, std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    cp = (cp << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}


}  // namespace

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  // Still a view into s, even when empty; Shape::remember needs that to find a string's place in
  // its frame.
  return s.substr(a, b - a);
}

bool next_field(std::string_view& frame, Field& field) {
  if (frame.empty()) return false;
  const auto nl = frame.find('\n');
  std::string_view line = frame.substr(0, nl);
  // Without the npos test, nl + 1 would wrap to 0 and give the same line again without end. The
  // colon below needs its test for the same reason.
  frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto colon = line.find(':');
  field.name = line.substr(0, colon);
  field.value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  return true;
}

// Null for anything but an object, so lookups can be chained without type checks. A member whose
// value is JSON null is still found.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> count(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

// The value must be a view into frame, since its place comes from the two pointers. In
// {"content":"Hi"} the prefix ends with the quote before Hi and the suffix starts with the quote
// after it. Both are copied, as the frame's buffer will change.
void Shape::remember(std::string_view frame, std::string_view value, int kind,
                     std::optional<std::uint64_t> index) {
  const auto at = static_cast<std::size_t>(value.data() - frame.data());
  prefix_.assign(frame.substr(0, at));
  suffix_.assign(frame.substr(at + value.size()));
  kind_ = kind;
  index_ = index;
}

bool Shape::match(std::string_view frame, JsonScan::Str& value) const {
  if (kind_ < 0 || frame.size() < prefix_.size() + suffix_.size() || !frame.starts_with(prefix_) ||
      !frame.ends_with(suffix_))
    return false;
  // The string must end just where the suffix begins: a quote or an escape
  // in between would make the frame something else.
  JsonScan r(frame.substr(prefix_.size() - 1));
  // The scan starts at the prefix's last byte, the opening quote. With a","x":"b between prefix
  // and suffix it stops after a: 1 byte against 9, so no match.
  return r.string(value) && value.raw.size() == frame.size() - prefix_.size() - suffix_.size();
}

namespace {

// The first quote, backslash or control byte from `p` on, or `end`. Bytes
// of 0x80 and more are plain, the text being valid UTF-8.
const char* string_stop(const char* p, const char* end) {
#ifdef __SSE2__
  for (; end - p >= 16; p += 16) {
    // The smaller of a byte and 0x1F is the byte itself only for control bytes. The lowest set bit
    // of the mask is the first hit.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    if (const int mask = _mm_movemask_epi8(special))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A borrow may also mark a byte above a real hit, so this tells whether there is one but not
    // where; the byte loop finds the place.
    const std::uint64_t special = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                                  ((w - kOnes * 0x20) & ~w & kHighs);
    if (special) break;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}

}  // namespace

// Starts at the opening quote and ends past the closing one. Escapes are checked here but not
// decoded, and out is written only on success.
bool JsonScan::string(Str& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* begin = ++p_;
  bool escaped = false;
  for (;;) {
    p_ = string_stop(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') break;
    escaped = true;
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        continue;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp;
    if (end_ - p_ < 6 || !hex4(p_ + 2, cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    p_ += 6;
    // A high surrogate needs its low half right after it, so that decode can join the two without
    // checks.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      p_ += 6;
    }
  }
  out.raw = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
  out.escaped = escaped;
  out.present = true;
  ++p_;
  return true;
}

// Only for a Str that string accepted: escapes are taken as complete, with no bounds check and the
// result of hex4 ignored.
std::string JsonScan::decode(const Str& s) {
  if (!s.escaped) return std::string(s.raw);
  std::string out;
  out.reserve(s.raw.size());
  const char* p = s.raw.data();
  const char* end = p + s.raw.size();
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!bs) bs = end;
    out.append(p, bs);
    if (bs == end) break;
    p = bs + 2;
    switch (bs[1]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        hex4(bs + 2, cp);
        p = bs + 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          hex4(p + 2, low);
          // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
        json::append_utf8(out, cp);
        break;
      }
      default: out += bs[1]; break;  // the quote, the backslash and the slash
    }
  }
  return out;
}

bool JsonScan::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

bool JsonScan::null() { return peek() == 'n' && literal("null"); }

// False refuses the text. True with integer left alone means a number that is no count, such as
// 1.5, -3 or one too large for 64 bits.
bool JsonScan::number(std::optional<std::uint64_t>* integer) {
  const char* start = p_;
  const bool negative = p_ < end_ && *p_ == '-';
  if (negative) ++p_;
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (!digit()) return false;
  const char* digits = p_;
  if (*p_ == '0') {
    ++p_;
    if (digit()) return false;
  } else {
    while (digit()) ++p_;
  }
  const char* digits_end = p_;
  bool fraction = false;
  if (p_ < end_ && *p_ == '.') {
    fraction = true;
    ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  // Exponents may take a number out of range, and long numbers past the
  // few hundred digits of a double: the whole parse decides about those.
  if ((p_ < end_ && (*p_ == 'e' || *p_ == 'E')) || p_ - start > 300) return false;
  if (integer && !fraction) {
    if (negative) {
      // "-0" is read as the integer zero, other negatives are no count.
      if (digits_end - digits == 1 && *digits == '0') *integer = 0;
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(digits, digits_end, v);
      if (r.ec == std::errc()) *integer = v;
    }
  }
  return true;
}

bool JsonScan::count(std::optional<std::uint64_t>& out) {
  const char c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) return number(&out);
  return skip();
}

// Checks what it passes over, so a fault in an unused member also makes the scan fail. A byte that
// starts no value ends up in number, which refuses it.
bool JsonScan::skip() {
  switch (peek()) {
    case '"': {
      Str s;
      return string(s);
    }
    case '{': return object([this](std::string_view) { return skip(); });
    case '[': return array([this](std::size_t) { return skip(); });
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    default: return number(nullptr);
  }
}

std::unique_ptr<ChunkSource> from_response(std::unique_ptr<http::Response> response) {
  return std::make_unique<ResponseSource>(std::move(response));
}

void Framer::append(std::string_view bytes) {
  // Move what is left to the front once most of the buffer is spent, so
  // the buffer stays about one frame long.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
  searched_ = false;
}

void Framer::append(std::string&& bytes) {
  // Nothing is left over, so the chunk becomes the buffer without a copy.
  if (!joined_frame_ && start_ == buf_.size()) {
    buf_ = std::move(bytes);
    start_ = lf_scan_ = crlf_scan_ = 0;
    scanned_high_ = searched_ = false;
    return;
  }
  // join looks only from the seam on, so it needs a buffer known to hold no frame end, and joined_
  // must be free.
  if (!joined_frame_ && searched_ && join(bytes)) return;
  append(std::string_view(bytes));
}

bool Framer::join(std::string& chunk) {
  // The buffer holds no frame end (searched_), so the first one in buffer
  // and chunk together is at the seam or in the chunk, LF LF first as in
  // next_frame.
  const std::string_view tail = std::string_view(buf_).substr(start_);
  const std::string_view head = chunk;
  auto at = [&](std::size_t i) { return i < tail.size() ? tail[i] : head[i - tail.size()]; };
  auto find = [&](std::string_view sep) -> std::optional<std::size_t> {
    // The first start from which sep reaches into the chunk. If tail is "data: x" and an LF, and
    // the chunk begins with an LF, the search starts at 7 and finds LF LF there, so from_head is 7
    // + 2 - 8 = 1.
    const std::size_t from = tail.size() >= sep.size() - 1 ? tail.size() - (sep.size() - 1) : 0;
    for (std::size_t i = from; i < tail.size(); ++i) {
      if (i + sep.size() > tail.size() + head.size()) break;
      std::size_t k = 0;
      while (k < sep.size() && at(i + k) == sep[k]) ++k;
      if (k == sep.size()) return i;
    }
    const auto in_head = head.find(sep);
    if (in_head == std::string_view::npos) return std::nullopt;
    return tail.size() + in_head;
  };
  std::size_t sep = 2;
  auto end = find("\n\n");
  if (!end) {
    sep = 4;
    end = find("\r\n\r\n");
  }
  if (!end) return false;
  const std::size_t from_head = *end + sep - tail.size();
  joined_.assign(tail);
  joined_.append(head.substr(0, from_head));
  joined_frame_ = *end;
  // tail and head point into buf_ and chunk, so joined_ has to take its bytes before this move.
  buf_ = std::move(chunk);
  start_ = from_head;
  lf_scan_ = crlf_scan_ = 0;
  scanned_high_ = searched_ = false;
  return true;
}

std::size_t Framer::find_lf_lf(std::string_view view) {
  const char* p = view.data();
  const std::size_t n = view.size();
  std::size_t i = lf_scan_;
#ifdef __SSE2__
  // Sixteen pair starts at a time: a byte and the one after it both LF.
  const __m128i lf = _mm_set1_epi8('\n');
  __m128i high = _mm_setzero_si128();
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    high = _mm_or_si128(high, a);
    if (const int m = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)))) {
      // May count bytes past the frame's end too; that costs at most a needless UTF-8 check.
      scanned_high_ |= _mm_movemask_epi8(high) != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
  }
  scanned_high_ |= _mm_movemask_epi8(high) != 0;
#endif
  for (; i + 1 < n; ++i) {
    scanned_high_ |= static_cast<unsigned char>(p[i]) >= 0x80;
    if (p[i] == '\n' && p[i + 1] == '\n') return i;
  }
  // The last byte is left for the next call, since its partner may come with the next chunk.
  lf_scan_ = i;
  return std::string_view::npos;
}

std::optional<std::string_view> Framer::next_frame() {
  // The joined frame comes before what is in buf_. Its bytes were not all looked at for high bits,
  // so it is reported as not ASCII and gets the full check.
  if (joined_frame_) {
    const std::size_t n = *std::exchange(joined_frame_, std::nullopt);
    frame_ascii_ = false;
    return std::string_view(joined_).substr(0, n);
  }
  const std::string_view view = std::string_view(buf_).substr(start_);
  if (const std::size_t at = find_lf_lf(view); at != std::string_view::npos) {
    frame_ascii_ = !scanned_high_;
    start_ += at + 2;
    // Both count from start_, which has just moved.
    lf_scan_ = crlf_scan_ = 0;
    scanned_high_ = false;
    return view.substr(0, at);
  }
  // No LF LF: the bytes before lf_scan_ were all looked at, and so the
  // frame's.
  const std::size_t at = view.size() >= 4 ? view.find("\r\n\r\n", crlf_scan_) : std::string_view::npos;
  if (at == std::string_view::npos) {
    // The last three bytes may begin a separator: of 10 bytes, starts 0 to 6 are ruled out and the
    // next search begins at 7.
    if (view.size() >= 4) crlf_scan_ = view.size() - 3;
    searched_ = true;
    return std::nullopt;
  }
  frame_ascii_ = !scanned_high_;
  start_ += at + 4;
  // Still no LF LF in what the search went over; what it saw of the bytes
  // stays a bound for those that are left of them.
  lf_scan_ -= std::min(lf_scan_, at + 4);
  crlf_scan_ = 0;
  return view.substr(0, at);
}

std::string Framer::take_rest() {
  std::string rest = joined_frame_ ? std::exchange(joined_, {}) : std::string();
  rest.append(buf_, start_);
  buf_.clear();
  joined_frame_.reset();
  start_ = lf_scan_ = crlf_scan_ = 0;
  scanned_high_ = searched_ = false;
  return rest;
}

// Gives nothing when all of s is valid, else the first fault, told apart as a character cut off at
// the end or bytes that cannot be right.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII 32, then eight bytes at a time.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighs) != 0) break;
      i += 32;
    }
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // min is the smallest code point that needs the length: C0 80 gives 0, which is below 0x80,
    // and is refused as overlong.
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    std::size_t good = 1;
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if (i + k >= n) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F), ++good;
    }
    // Bytes of the right form can still spell a forbidden value: ED A0 80 gives 0xD800, a
    // surrogate.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false, good = 1;
    if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    i += len;
  }
  return std::nullopt;
}

void SseStream::take_frame(std::string_view frame) {
  if (framer_.frame_is_ascii()) {
    parser_->parse(frame, pending_);
    return;
  }
  if (auto bad = utf8_error(frame)) {
    // A bad frame becomes one error item and is not parsed, but the stream goes on with the next
    // frame.
    pending_.push_back(std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    return;
  }
  parser_->parse(frame, pending_);
}

// Lets go of the body at once. Items still pending can be taken, and next does not read on once
// ended_ is set.
void SseStream::end() {
  ended_ = true;
  body_.reset();
}

// Drops pending_, so all its items must have been taken. Stops at the first frame that gives items
// and passes over those that give none; false means that more bytes are needed.
bool SseStream::parse_buffered() {
  pending_.clear();
  next_pending_ = 0;
  while (auto frame = framer_.next_frame()) {
    take_frame(*frame);
    if (parser_->fatal()) {
      end();
      return true;
    }
    if (!pending_.empty()) return true;
  }
  return false;
}

boost::asio::awaitable<std::optional<StreamItem>> SseStream::next() {
  if (next_pending_ == pending_.size()) {
    if (ended_) co_return std::nullopt;
    // Frames are parsed as they are asked for, so that an item is taken
    // while its frame is still in the cache and its text is freed before
    // the next one is made: the allocator then hands the same block back.
    if (!parse_buffered()) co_await refill();
    if (next_pending_ == pending_.size()) co_return std::nullopt;
  }
  co_return std::move(pending_[next_pending_++]);
}

boost::asio::awaitable<void> SseStream::refill() {
  for (;;) {
    // parse_buffered has run before each pass, so what is buffered holds no frame end; without the
    // limit such an event would grow the buffer without bound.
    if (framer_.buffered() > kMaxFrameBytes) {
      end();
      pending_.push_back(std::unexpected(ProviderError::request(fmt::format(
          "the provider sent an event of more than {} MiB", kMaxFrameBytes >> 20))));
      co_return;
    }
    auto chunk = co_await body_->next_chunk();
    if (chunk && *chunk) {
      framer_.append(std::move(**chunk));
      if (parse_buffered()) co_return;
      continue;
    }
    if (chunk) {
      pending_.push_back(std::unexpected(ProviderError::request(chunk->error())));
      co_return;
    }
    // The end of the body: the unterminated tail is the last frame.
    end();
    const std::string rest = framer_.take_rest();
    if (auto bad = utf8_error(rest)) {
      pending_.push_back(
          std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    } else if (auto tail = trim(rest); !tail.empty()) {
      parser_->parse(tail, pending_);
    }
    // A fatal error has already been reported, so this one is for a body that just stops.
    if (!parser_->complete() && !parser_->fatal())
      pending_.push_back(std::unexpected(ProviderError::request(parser_->incomplete_text())));
    co_return;
  }
}

}  // namespace velk::assistant::providers::sse
