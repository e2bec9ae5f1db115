#include "platform/vt/color.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace mq::vt {

namespace {

// X11 ignores the case of a specification.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_lowered(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// Hexadecimal digits, at most four of them.
std::optional<uint16_t> hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  uint16_t v = 0;
  for (char c : digits) {
    c = lower(c);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<uint16_t>(v << 4 | d);
  }
  return v;
}

using Channels = std::array<uint16_t, 3>;

Rgb high_bytes(const Channels& c) {
  return Rgb{static_cast<uint8_t>(c[0] >> 8), static_cast<uint8_t>(c[1] >> 8), static_cast<uint8_t>(c[2] >> 8)};
}

// "#rgb", "#rrggbb", "#rrrgggbbb", "#rrrrggggbbbb": the digits are the high
// bits of each channel ("#f" is f000), the old X11 meaning.
std::optional<Channels> parse_hash(std::string_view digits) {
  if (digits.empty() || digits.size() % 3 != 0 || digits.size() > 12) return std::nullopt;
  const size_t n = digits.size() / 3;
  Channels c{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = hex_value(digits.substr(i * n, n));
    if (!v) return std::nullopt;
    c[i] = static_cast<uint16_t>(*v << (16 - 4 * n));
  }
  return c;
}

// "rgb:r/g/b" with one to four digits a channel, each scaled to the full
// 16 bits ("rgb:f/..." is ffff).
std::optional<Channels> parse_rgb(std::string_view body) {
  Channels c{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t slash = body.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
    const std::string_view digits = body.substr(0, slash);
    auto v = hex_value(digits);
    if (!v) return std::nullopt;
    const uint32_t max = (1u << (4 * digits.size())) - 1;
    c[i] = static_cast<uint16_t>(uint32_t{*v} * 0xFFFF / max);
    if (i < 2) body.remove_prefix(slash + 1);
  }
  return c;
}

// The device-independent forms go through X11's colour management with
// the characterisation it falls back to when the X server gives none (as
// servers do unless told otherwise): a matrix from CIE XYZ to linear RGB
// intensities and, per channel, a table from intensity to channel value.
// The numbers are X11's own, so that a colour comes out as it does in
// xterm, to the last bit.
constexpr double kXyzToRgb[3][3] = {
    {3.48340481253539, -1.521763749272852, -0.5592313335404978},
    {-1.071527513061936, 1.965937952043724, 0.03673691339553462},
    {0.06351179790497788, -0.2002050100049648, 0.8107094203164822},
};

struct Intensity {
  uint16_t value;
  double intensity;
};

constexpr Intensity kRedIntensities[] = {
    {0, 0.0}, {2313, 0.0}, {2570, 0.000936}, {3855, 0.001481}, {5140, 0.002329}, {6425, 0.003529},
    {7710, 0.005127}, {8995, 0.007169}, {10280, 0.009699}, {11565, 0.012759}, {12850, 0.016392},
    {14135, 0.020637}, {15420, 0.025533}, {16705, 0.031119}, {17990, 0.037431}, {19275, 0.044504},
    {20560, 0.052373}, {21845, 0.061069}, {23130, 0.070624}, {24415, 0.08107}, {25700, 0.092433},
    {26985, 0.104744}, {28270, 0.118026}, {29555, 0.132307}, {30840, 0.14761}, {32125, 0.163958},
    {33410, 0.181371}, {34695, 0.199871}, {35980, 0.219475}, {37265, 0.240202}, {38550, 0.262069},
    {39835, 0.285089}, {41120, 0.309278}, {42405, 0.334647}, {43690, 0.361208}, {44975, 0.388971},
    {46260, 0.417945}, {47545, 0.448138}, {48830, 0.479555}, {50115, 0.512202}, {51400, 0.546082},
    {52685, 0.581199}, {53970, 0.617552}, {55255, 0.655144}, {56540, 0.693971}, {57825, 0.734031},
    {59110, 0.775322}, {60395, 0.817837}, {61680, 0.861571}, {62965, 0.906515}, {64250, 0.952662},
    {65535, 1.0}
};
constexpr Intensity kGreenIntensities[] = {
    {0, 0.0}, {4883, 0.0}, {5140, 0.000832}, {6425, 0.001998}, {7710, 0.003612}, {8995, 0.005736},
    {10280, 0.008428}, {11565, 0.011745}, {12850, 0.01574}, {14135, 0.020463}, {15420, 0.02596},
    {16705, 0.032275}, {17990, 0.039449}, {19275, 0.047519}, {20560, 0.05652}, {21845, 0.066484},
    {23130, 0.077439}, {24415, 0.089409}, {25700, 0.102418}, {26985, 0.116485}, {28270, 0.131625},
    {29555, 0.147853}, {30840, 0.165176}, {32125, 0.183604}, {33410, 0.20314}, {34695, 0.223783},
    {35980, 0.245533}, {37265, 0.268384}, {38550, 0.292327}, {39835, 0.317351}, {41120, 0.343441},
    {42405, 0.37058}, {43690, 0.398747}, {44975, 0.427919}, {46260, 0.458068}, {47545, 0.489165},
    {48830, 0.521176}, {50115, 0.554067}, {51400, 0.587797}, {52685, 0.622324}, {53970, 0.657604},
    {55255, 0.693588}, {56540, 0.730225}, {57825, 0.767459}, {59110, 0.805235}, {60395, 0.843491},
    {61680, 0.882164}, {62965, 0.921187}, {64250, 0.96049}, {65535, 1.0}
};
constexpr Intensity kBlueIntensities[] = {
    {0, 0.0}, {3598, 0.0}, {3855, 0.001341}, {5140, 0.00208}, {6425, 0.003188}, {7710, 0.004729},
    {8995, 0.006766}, {10280, 0.009357}, {11565, 0.012559}, {12850, 0.016424}, {14135, 0.021004},
    {15420, 0.026344}, {16705, 0.032489}, {17990, 0.039481}, {19275, 0.047357}, {20560, 0.056154},
    {21845, 0.065903}, {23130, 0.076634}, {24415, 0.088373}, {25700, 0.101145}, {26985, 0.114968},
    {28270, 0.129862}, {29555, 0.145841}, {30840, 0.162915}, {32125, 0.181095}, {33410, 0.200386},
    {34695, 0.220791}, {35980, 0.242309}, {37265, 0.264937}, {38550, 0.28867}, {39835, 0.313499},
    {41120, 0.33941}, {42405, 0.36639}, {43690, 0.394421}, {44975, 0.423481}, {46260, 0.453547},
    {47545, 0.484592}, {48830, 0.516587}, {50115, 0.549498}, {51400, 0.583291}, {52685, 0.617925},
    {53970, 0.653361}, {55255, 0.689553}, {56540, 0.726454}, {57825, 0.764013}, {59110, 0.802178},
    {60395, 0.840891}, {61680, 0.880093}, {62965, 0.919723}, {64250, 0.959715}, {65535, 1.0}
};
constexpr std::span<const Intensity> kIntensities[3] = {kRedIntensities, kGreenIntensities, kBlueIntensities};

// The high byte of the channel value of an intensity in [0, 1], found as
// X11 finds it for a visual of 8 bits a channel: the table's value where
// the intensity is listed, else the value interpolated between the entries
// around it and taken to the nearest value the visual can show.
uint8_t channel_byte(double key, std::span<const Intensity> t) {
  // Zero intensity (the table starts with it) is always zero.
  if (key <= t[0].intensity) return static_cast<uint8_t>(t[0].value >> 8);
  size_t lo = 0, hi = t.size() - 1, mid = 0, last = hi;
  while (mid != last) {
    last = mid;
    mid = lo + (hi - lo) / 2;
    if (key == t[mid].intensity) return static_cast<uint8_t>(t[mid].value >> 8);
    (key < t[mid].intensity ? hi : lo) = mid;
  }
  const double ratio = (key - t[lo].intensity) / (t[hi].intensity - t[lo].intensity);
  const long target = static_cast<long>((t[hi].value - t[lo].value) * ratio) + t[lo].value;
  // The values an 8-bit channel shows are the multiples of 257; the
  // nearer of the two around the target wins, the lower one on a tie.
  constexpr long kStep = 0xFFFF / 255;
  long up = (target >> 8) * kStep, down;
  if (up < target) {
    down = up;
    up = std::min((down >> 8) + 1, 255L) * kStep;
  } else {
    down = std::max((up >> 8) - 1, 0L) * kStep;
  }
  return static_cast<uint8_t>(((up - target) < (target - down) ? up : down) >> 8);
}

std::optional<Rgb> from_intensities(const std::array<double, 3>& rgbi) {
  std::array<uint8_t, 3> c{};
  for (size_t i = 0; i < 3; ++i) c[i] = channel_byte(rgbi[i], kIntensities[i]);
  return Rgb{c[0], c[1], c[2]};
}

// Three numbers parted by '/', each after optional white space; what
// follows the third is not looked at (X11 reads them with sscanf's
// "%lf/%lf/%lf").
std::optional<std::array<double, 3>> parse_numbers(std::string_view body) {
  std::array<double, 3> v{};
  const char* p = body.data();
  const char* end = p + body.size();
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '/') return std::nullopt;
      ++p;
    }
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    if (p != end && *p == '+') ++p;
    auto r = std::from_chars(p, end, v[i]);
    if (r.ec != std::errc() || !std::isfinite(v[i])) return std::nullopt;
    p = r.ptr;
  }
  return v;
}

// "rgbi:r/g/b": intensities from 0 to 1.
std::optional<Rgb> parse_rgbi(std::string_view body) {
  auto v = parse_numbers(body);
  if (!v || std::ranges::any_of(*v, [](double x) { return x < 0 || x > 1; })) return std::nullopt;
  return from_intensities(*v);
}

// A luminance X11 takes as one from 0 to 1 (a little past either end is
// still one).
bool valid_luminance(double y) { return y >= -1e-5 && y <= 1 + 1e-5; }

// CIE XYZ into the screen's intensities; a colour the screen cannot show
// (an intensity out of [0, 1] by more than X11's tolerance) is none, as in
// xterm, whose colour management fails to bring it into the gamut.
std::optional<Rgb> from_xyz(double x, double y, double z) {
  constexpr double kTolerance = 0.001;
  std::array<double, 3> rgbi{};
  for (size_t i = 0; i < 3; ++i) {
    rgbi[i] = kXyzToRgb[i][0] * x + kXyzToRgb[i][1] * y + kXyzToRgb[i][2] * z;
    if (rgbi[i] < -kTolerance || rgbi[i] > 1 + kTolerance) return std::nullopt;
    rgbi[i] = std::clamp(rgbi[i], 0.0, 1.0);
  }
  return from_intensities(rgbi);
}

// "CIEXYZ:X/Y/Z".
std::optional<Rgb> parse_xyz(std::string_view body) {
  auto v = parse_numbers(body);
  if (!v || !valid_luminance((*v)[1])) return std::nullopt;
  return from_xyz((*v)[0], (*v)[1], (*v)[2]);
}

// "CIEuvY:u/v/Y": the CIE 1976 chromaticity and the luminance.
std::optional<Rgb> parse_uvy(std::string_view body) {
  auto v = parse_numbers(body);
  if (!v) return std::nullopt;
  const auto [u, vv, y] = *v;
  if (!valid_luminance(y) || vv == 0) return std::nullopt;
  return from_xyz(9 * u * y / (4 * vv), y, (12 - 3 * u - 20 * vv) * y / (4 * vv));
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view spec) {
  // CIExyY, CIELab, CIELuv and TekHVC name no colour here, as in xterm: they
  // are converted relative to the screen's white point, and X11 refuses the
  // one it falls back to, whose luminance is not exactly 1.
  if (starts_with_lowered(spec, "rgbi:")) return parse_rgbi(spec.substr(5));
  if (starts_with_lowered(spec, "ciexyz:")) return parse_xyz(spec.substr(7));
  if (starts_with_lowered(spec, "cieuvy:")) return parse_uvy(spec.substr(7));
  std::optional<Channels> c;
  if (spec.starts_with('#')) {
    c = parse_hash(spec.substr(1));
  } else if (starts_with_lowered(spec, "rgb:")) {
    c = parse_rgb(spec.substr(4));
  }
  if (!c) return std::nullopt;
  return high_bytes(*c);
}

}  // namespace mq::vt
