// The hand-over frame, the same on both systems.
#include "platform/instance_lock.h"

namespace veldra::platform {
namespace {

constexpr std::string_view kMagic = "VLDR";

// Built byte by byte, so the host's byte order doesn't matter; unsigned char keeps bytes from 0x80
// up from being sign-extended. 05 01 00 00 gives 5 + 256 = 261.
uint32_t read_le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

std::optional<uint32_t> handover_payload_length(std::string_view header) {
  if (header.size() < 8 || header.substr(0, 4) != kMagic) return std::nullopt;
  const uint32_t n = read_le32(header.data() + 4);
  // Refused here, before read_handover_frame sizes its buffer from this number.
  if (n > kMaxHandoverBytes) return std::nullopt;
  return n;
}

// A cwd of "/a" and one argument "x" make a 5-byte payload (each with its NUL) and a 13-byte
// frame.
std::string encode_handover(const Handover& handover) {
  std::string payload = handover.cwd;
  payload.push_back('\0');
  for (const auto& a : handover.argv) {
    payload += a;
    payload.push_back('\0');
  }
  std::string frame(kMagic);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return frame + payload;
}

std::optional<Handover> decode_handover(std::string_view frame) {
  const auto n = handover_payload_length(frame);
  // The subtraction can't wrap: handover_payload_length has already refused a frame under 8 bytes.
  if (!n || frame.size() - 8 != *n || *n == 0) return std::nullopt;
  std::string_view payload = frame.substr(8);
  // With a NUL at the end, each find below succeeds. Otherwise end would be npos, end + 1 would
  // wrap to 0, and the loop would remove nothing and never finish.
  if (payload.back() != '\0') return std::nullopt;
  Handover h;
  bool first = true;
  while (!payload.empty()) {
    const size_t end = payload.find('\0');
    std::string item(payload.substr(0, end));
    // The first item is the cwd by position alone, so an empty cwd still takes its place and
    // doesn't shift the arguments.
    if (first) {
      h.cwd = std::move(item);
      first = false;
    } else {
      h.argv.push_back(std::move(item));
    }
    payload.remove_prefix(end + 1);
  }
  return h;
}

Result<Handover> read_handover_frame(const ReadExact& read_exact) {
  // The whole frame must arrive within the limit, however it is split.
  const auto deadline = std::chrono::steady_clock::now() + kHandoverReadLimit;
  char header[8];
  if (!read_exact(header, sizeof header, deadline)) return std::unexpected("truncated hand-over");
  const auto n = handover_payload_length(std::string_view(header, sizeof header));
  if (!n) return std::unexpected("malformed hand-over");
  std::string frame(header, sizeof header);
  frame.resize(sizeof header + *n);
  if (!read_exact(frame.data() + sizeof header, *n, deadline))
    return std::unexpected("truncated hand-over");
  auto h = decode_handover(frame);
  if (!h) return std::unexpected("malformed hand-over");
  return *h;
}

}  // namespace veldra::platform
