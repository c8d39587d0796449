#include "net/sse.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/json.h"

namespace velk::net::sse {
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

}  // namespace

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool next_field(std::string_view& frame, Field& field) {
  if (frame.empty()) return false;
  const auto nl = frame.find('\n');
  std::string_view line = frame.substr(0, nl);
  frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto colon = line.find(':');
  field.name = line.substr(0, colon);
  field.value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  return true;
}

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

void Shape::remember(std::string_view frame, std::string_view value, int kind,
                     std::optional<std::uint64_t> index) {
  const auto at = static_cast<std::size_t>(value.data() - frame.data());
  prefix_.assign(frame.substr(0, at));
  suffix_.assign(frame.substr(at + value.size()));
  kind_ = kind;
  index_ = index;
}

bool Shape::match(std::string_view frame, json::ForwardScan::Str& value) const {
  if (kind_ < 0 || frame.size() < prefix_.size() + suffix_.size() || !frame.starts_with(prefix_) ||
      !frame.ends_with(suffix_))
    return false;
  // The string must end just where the suffix begins: a quote or an escape
  // in between would make the frame something else.
  json::ForwardScan r(frame.substr(prefix_.size() - 1));
  return r.string(value) && value.raw.size() == frame.size() - prefix_.size() - suffix_.size();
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
  if (!joined_frame_ && start_ == buf_.size()) {
    buf_ = std::move(bytes);
    start_ = lf_scan_ = crlf_scan_ = 0;
    scanned_high_ = searched_ = false;
    return;
  }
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
    if (const int m =
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)))) {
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
  lf_scan_ = i;
  return std::string_view::npos;
}

std::optional<std::string_view> Framer::next_frame() {
  if (joined_frame_) {
    const std::size_t n = *std::exchange(joined_frame_, std::nullopt);
    frame_ascii_ = false;
    return std::string_view(joined_).substr(0, n);
  }
  const std::string_view view = std::string_view(buf_).substr(start_);
  if (const std::size_t at = find_lf_lf(view); at != std::string_view::npos) {
    frame_ascii_ = !scanned_high_;
    start_ += at + 2;
    lf_scan_ = crlf_scan_ = 0;
    scanned_high_ = false;
    return view.substr(0, at);
  }
  // No LF LF: the bytes before lf_scan_ were all looked at, and so the
  // frame's.
  const std::size_t at =
      view.size() >= 4 ? view.find("\r\n\r\n", crlf_scan_) : std::string_view::npos;
  if (at == std::string_view::npos) {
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

}  // namespace velk::net::sse
