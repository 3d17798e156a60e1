#include "convert/pipeline_inputs.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
// What the system reports for a path that cannot be handed to it at all.
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Unicode's Alphabetic property (DerivedCoreProperties, Unicode 14) above
// ASCII, as sorted inclusive ranges.
constexpr CodePointRange kAlphabetic[] = {
    {0xAA, 0xAA},       {0xB5, 0xB5},       {0xBA, 0xBA},       {0xC0, 0xD6},
    {0xD8, 0xF6},       {0xF8, 0x2C1},      {0x2C6, 0x2D1},     {0x2E0, 0x2E4},
    {0x2EC, 0x2EC},     {0x2EE, 0x2EE},     {0x345, 0x345},     {0x370, 0x374},
    {0x376, 0x377},     {0x37A, 0x37D},     {0x37F, 0x37F},     {0x386, 0x386},
    {0x388, 0x38A},     {0x38C, 0x38C},     {0x38E, 0x3A1},     {0x3A3, 0x3F5},
    {0x3F7, 0x481},     {0x48A, 0x52F},     {0x531, 0x556},     {0x559, 0x559},
    {0x560, 0x588},     {0x5B0, 0x5BD},     {0x5BF, 0x5BF},     {0x5C1, 0x5C2},
    {0x5C4, 0x5C5},     {0x5C7, 0x5C7},     {0x5D0, 0x5EA},     {0x5EF, 0x5F2},
    {0x610, 0x61A},     {0x620, 0x657},     {0x659, 0x65F},     {0x66E, 0x6D3},
    {0x6D5, 0x6DC},     {0x6E1, 0x6E8},     {0x6ED, 0x6EF},     {0x6FA, 0x6FC},
    {0x6FF, 0x6FF},     {0x710, 0x73F},     {0x74D, 0x7B1},     {0x7CA, 0x7EA},
    {0x7F4, 0x7F5},     {0x7FA, 0x7FA},     {0x800, 0x817},     {0x81A, 0x82C},
    {0x840, 0x858},     {0x860, 0x86A},     {0x870, 0x887},     {0x889, 0x88E},
    {0x8A0, 0x8C9},     {0x8D4, 0x8DF},     {0x8E3, 0x8E9},     {0x8F0, 0x93B},
    {0x93D, 0x94C},     {0x94E, 0x950},     {0x955, 0x963},     {0x971, 0x983},
    {0x985, 0x98C},     {0x98F, 0x990},     {0x993, 0x9A8},     {0x9AA, 0x9B0},
    {0x9B2, 0x9B2},     {0x9B6, 0x9B9},     {0x9BD, 0x9C4},     {0x9C7, 0x9C8},
    {0x9CB, 0x9CC},     {0x9CE, 0x9CE},     {0x9D7, 0x9D7},     {0x9DC, 0x9DD},
    {0x9DF, 0x9E3},     {0x9F0, 0x9F1},     {0x9FC, 0x9FC},     {0xA01, 0xA03},
    {0xA05, 0xA0A},     {0xA0F, 0xA10},     {0xA13, 0xA28},     {0xA2A, 0xA30},
    {0xA32, 0xA33},     {0xA35, 0xA36},     {0xA38, 0xA39},     {0xA3E, 0xA42},
    {0xA47, 0xA48},     {0xA4B, 0xA4C},     {0xA51, 0xA51},     {0xA59, 0xA5C},
    {0xA5E, 0xA5E},     {0xA70, 0xA75},     {0xA81, 0xA83},     {0xA85, 0xA8D},
    {0xA8F, 0xA91},     {0xA93, 0xAA8},     {0xAAA, 0xAB0},     {0xAB2, 0xAB3},
    {0xAB5, 0xAB9},     {0xABD, 0xAC5},     {0xAC7, 0xAC9},     {0xACB, 0xACC},
    {0xAD0, 0xAD0},     {0xAE0, 0xAE3},     {0xAF9, 0xAFC},     {0xB01, 0xB03},
    {0xB05, 0xB0C},     {0xB0F, 0xB10},     {0xB13, 0xB28},     {0xB2A, 0xB30},
    {0xB32, 0xB33},     {0xB35, 0xB39},     {0xB3D, 0xB44},     {0xB47, 0xB48},
    {0xB4B, 0xB4C},     {0xB56, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},
    {0xB71, 0xB71},     {0xB82, 0xB83},     {0xB85, 0xB8A},     {0xB8E, 0xB90},
    {0xB92, 0xB95},     {0xB99, 0xB9A},     {0xB9C, 0xB9C},     {0xB9E, 0xB9F},
    {0xBA3, 0xBA4},     {0xBA8, 0xBAA},     {0xBAE, 0xBB9},     {0xBBE, 0xBC2},
    {0xBC6, 0xBC8},     {0xBCA, 0xBCC},     {0xBD0, 0xBD0},     {0xBD7, 0xBD7},
    {0xC00, 0xC03},     {0xC05, 0xC0C},     {0xC0E, 0xC10},     {0xC12, 0xC28},
    {0xC2A, 0xC39},     {0xC3D, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4C},
    {0xC55, 0xC56},     {0xC58, 0xC5A},     {0xC5D, 0xC5D},     {0xC60, 0xC63},
    {0xC80, 0xC83},     {0xC85, 0xC8C},     {0xC8E, 0xC90},     {0xC92, 0xCA8},
    {0xCAA, 0xCB3},     {0xCB5, 0xCB9},     {0xCBD, 0xCC4},     {0xCC6, 0xCC8},
    {0xCCA, 0xCCC},     {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},
    {0xCF1, 0xCF2},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD3A},
    {0xD3D, 0xD44},     {0xD46, 0xD48},     {0xD4A, 0xD4C},     {0xD4E, 0xD4E},
    {0xD54, 0xD57},     {0xD5F, 0xD63},     {0xD7A, 0xD7F},     {0xD81, 0xD83},
    {0xD85, 0xD96},     {0xD9A, 0xDB1},     {0xDB3, 0xDBB},     {0xDBD, 0xDBD},
    {0xDC0, 0xDC6},     {0xDCF, 0xDD4},     {0xDD6, 0xDD6},     {0xDD8, 0xDDF},
    {0xDF2, 0xDF3},     {0xE01, 0xE3A},     {0xE40, 0xE46},     {0xE4D, 0xE4D},
    {0xE81, 0xE82},     {0xE84, 0xE84},     {0xE86, 0xE8A},     {0xE8C, 0xEA3},
    {0xEA5, 0xEA5},     {0xEA7, 0xEB9},     {0xEBB, 0xEBD},     {0xEC0, 0xEC4},
    {0xEC6, 0xEC6},     {0xECD, 0xECD},     {0xEDC, 0xEDF},     {0xF00, 0xF00},
    {0xF40, 0xF47},     {0xF49, 0xF6C},     {0xF71, 0xF81},     {0xF88, 0xF97},
    {0xF99, 0xFBC},     {0x1000, 0x1036},   {0x1038, 0x1038},   {0x103B, 0x103F},
    {0x1050, 0x108F},   {0x109A, 0x109D},   {0x10A0, 0x10C5},   {0x10C7, 0x10C7},
    {0x10CD, 0x10CD},   {0x10D0, 0x10FA},   {0x10FC, 0x1248},   {0x124A, 0x124D},
    {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},
    {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},   {0x12B8, 0x12BE},
    {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},
    {0x1312, 0x1315},   {0x1318, 0x135A},   {0x1380, 0x138F},   {0x13A0, 0x13F5},
    {0x13F8, 0x13FD},   {0x1401, 0x166C},   {0x166F, 0x167F},   {0x1681, 0x169A},
    {0x16A0, 0x16EA},   {0x16EE, 0x16F8},   {0x1700, 0x1713},   {0x171F, 0x1733},
    {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17B3},   {0x17B6, 0x17C8},   {0x17D7, 0x17D7},   {0x17DC, 0x17DC},
    {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x1938},   {0x1950, 0x196D},   {0x1970, 0x1974},
    {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x1A00, 0x1A1B},   {0x1A20, 0x1A5E},
    {0x1A61, 0x1A74},   {0x1AA7, 0x1AA7},   {0x1ABF, 0x1AC0},   {0x1ACC, 0x1ACE},
    {0x1B00, 0x1B33},   {0x1B35, 0x1B43},   {0x1B45, 0x1B4C},   {0x1B80, 0x1BA9},
    {0x1BAC, 0x1BAF},   {0x1BBA, 0x1BE5},   {0x1BE7, 0x1BF1},   {0x1C00, 0x1C36},
    {0x1C4D, 0x1C4F},   {0x1C5A, 0x1C7D},   {0x1C80, 0x1C88},   {0x1C90, 0x1CBA},
    {0x1CBD, 0x1CBF},   {0x1CE9, 0x1CEC},   {0x1CEE, 0x1CF3},   {0x1CF5, 0x1CF6},
    {0x1CFA, 0x1CFA},   {0x1D00, 0x1DBF},   {0x1DE7, 0x1DF4},   {0x1E00, 0x1F15},
    {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},
    {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},
    {0x1F80, 0x1FB4},   {0x1FB6, 0x1FBC},   {0x1FBE, 0x1FBE},   {0x1FC2, 0x1FC4},
    {0x1FC6, 0x1FCC},   {0x1FD0, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FE0, 0x1FEC},
    {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFC},   {0x2071, 0x2071},   {0x207F, 0x207F},
    {0x2090, 0x209C},   {0x2102, 0x2102},   {0x2107, 0x2107},   {0x210A, 0x2113},
    {0x2115, 0x2115},   {0x2119, 0x211D},   {0x2124, 0x2124},   {0x2126, 0x2126},
    {0x2128, 0x2128},   {0x212A, 0x212D},   {0x212F, 0x2139},   {0x213C, 0x213F},
    {0x2145, 0x2149},   {0x214E, 0x214E},   {0x2160, 0x2188},   {0x24B6, 0x24E9},
    {0x2C00, 0x2CE4},   {0x2CEB, 0x2CEE},   {0x2CF2, 0x2CF3},   {0x2D00, 0x2D25},
    {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D6F},
    {0x2D80, 0x2D96},   {0x2DA0, 0x2DA6},   {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},
    {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},
    {0x2DD8, 0x2DDE},   {0x2DE0, 0x2DFF},   {0x2E2F, 0x2E2F},   {0x3005, 0x3007},
    {0x3021, 0x3029},   {0x3031, 0x3035},   {0x3038, 0x303C},   {0x3041, 0x3096},
    {0x309D, 0x309F},   {0x30A1, 0x30FA},   {0x30FC, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E},   {0x31A0, 0x31BF},   {0x31F0, 0x31FF},   {0x3400, 0x4DBF},
    {0x4E00, 0xA48C},   {0xA4D0, 0xA4FD},   {0xA500, 0xA60C},   {0xA610, 0xA61F},
    {0xA62A, 0xA62B},   {0xA640, 0xA66E},   {0xA674, 0xA67B},   {0xA67F, 0xA6EF},
    {0xA717, 0xA71F},   {0xA722, 0xA788},   {0xA78B, 0xA7CA},   {0xA7D0, 0xA7D1},
    {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA805},   {0xA807, 0xA827},
    {0xA840, 0xA873},   {0xA880, 0xA8C3},   {0xA8C5, 0xA8C5},   {0xA8F2, 0xA8F7},
    {0xA8FB, 0xA8FB},   {0xA8FD, 0xA8FF},   {0xA90A, 0xA92A},   {0xA930, 0xA952},
    {0xA960, 0xA97C},   {0xA980, 0xA9B2},   {0xA9B4, 0xA9BF},   {0xA9CF, 0xA9CF},
    {0xA9E0, 0xA9EF},   {0xA9FA, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},
    {0xAA60, 0xAA76},   {0xAA7A, 0xAABE},   {0xAAC0, 0xAAC0},   {0xAAC2, 0xAAC2},
    {0xAADB, 0xAADD},   {0xAAE0, 0xAAEF},   {0xAAF2, 0xAAF5},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},
    {0xAB30, 0xAB5A},   {0xAB5C, 0xAB69},   {0xAB70, 0xABEA},   {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB28},   {0xFB2A, 0xFB36},
    {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},   {0xFB43, 0xFB44},
    {0xFB46, 0xFBB1},   {0xFBD3, 0xFD3D},   {0xFD50, 0xFD8F},   {0xFD92, 0xFDC7},
    {0xFDF0, 0xFDFB},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},   {0xFF21, 0xFF3A},
    {0xFF41, 0xFF5A},   {0xFF66, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0x10000, 0x1000B}, {0x1000D, 0x10026},
    {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D},
    {0x10080, 0x100FA}, {0x10140, 0x10174}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x10300, 0x1031F}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x103A0, 0x103C3}, {0x103C8, 0x103CF}, {0x103D1, 0x103D5}, {0x10400, 0x1049D},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x10570, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10860, 0x10876}, {0x10880, 0x1089E}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x10900, 0x10915}, {0x10920, 0x10939}, {0x10980, 0x109B7}, {0x109BE, 0x109BF},
    {0x10A00, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17},
    {0x10A19, 0x10A35}, {0x10A60, 0x10A7C}, {0x10A80, 0x10A9C}, {0x10AC0, 0x10AC7},
    {0x10AC9, 0x10AE4}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55}, {0x10B60, 0x10B72},
    {0x10B80, 0x10B91}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2},
    {0x10D00, 0x10D27}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAC}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F1C}, {0x10F27, 0x10F27}, {0x10F30, 0x10F45}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FC4}, {0x10FE0, 0x10FF6}, {0x11000, 0x11045}, {0x11071, 0x11075},
    {0x11082, 0x110B8}, {0x110C2, 0x110C2}, {0x110D0, 0x110E8}, {0x11100, 0x11132},
    {0x11144, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176}, {0x11180, 0x111BF},
    {0x111C1, 0x111C4}, {0x111CE, 0x111CF}, {0x111DA, 0x111DA}, {0x111DC, 0x111DC},
    {0x11200, 0x11211}, {0x11213, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E},
    {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A8}, {0x112B0, 0x112E8}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133D, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11400, 0x11441},
    {0x11443, 0x11445}, {0x11447, 0x1144A}, {0x1145F, 0x11461}, {0x11480, 0x114C1},
    {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x11580, 0x115B5}, {0x115B8, 0x115BE},
    {0x115D8, 0x115DD}, {0x11600, 0x1163E}, {0x11640, 0x11640}, {0x11644, 0x11644},
    {0x11680, 0x116B5}, {0x116B8, 0x116B8}, {0x11700, 0x1171A}, {0x1171D, 0x1172A},
    {0x11740, 0x11746}, {0x11800, 0x11838}, {0x118A0, 0x118DF}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x1193F, 0x11942}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119DF}, {0x119E1, 0x119E1}, {0x119E3, 0x119E4},
    {0x11A00, 0x11A32}, {0x11A35, 0x11A3E}, {0x11A50, 0x11A97}, {0x11A9D, 0x11A9D},
    {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C3E},
    {0x11C40, 0x11C40}, {0x11C72, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41}, {0x11D43, 0x11D43}, {0x11D46, 0x11D47},
    {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D96}, {0x11D98, 0x11D98}, {0x11EE0, 0x11EF6}, {0x11FB0, 0x11FB0},
    {0x12000, 0x12399}, {0x12400, 0x1246E}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A70, 0x16ABE}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E7F}, {0x16F00, 0x16F4A},
    {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9E, 0x1BC9E},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0},
    {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734},
    {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8},
    {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E14E, 0x1E14E}, {0x1E290, 0x1E2AD},
    {0x1E2C0, 0x1E2EB}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE},
    {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E900, 0x1E943}, {0x1E947, 0x1E947},
    {0x1E94B, 0x1E94B}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}};

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto it = std::upper_bound(std::begin(kAlphabetic), std::end(kAlphabetic), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kAlphabetic) && c <= std::prev(it)->last;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// ffmpeg's image-sequence reader and writer treat "%" as the start of a
// conversion; a literal one has to be doubled.
std::string escape_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// A dot that begins the name (".hidden") does not start an extension.
NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Position of the frame number's digits in a stem: [begin, end).
struct DigitRun {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<DigitRun> find_frame_number(std::string_view stem) {
  // A number followed by "_" and a word (plate_0010_left) is the frame number
  // even when later digits follow; the number must stand on its own.
  for (std::size_t i = stem.size(); i-- > 0;) {
    if (stem[i] != '_' || i + 1 >= stem.size()) continue;
    std::size_t pos = i + 1;
    if (!is_alphabetic(next_code_point(stem, pos))) continue;
    std::size_t begin = i;
    while (begin > 0 && is_digit(stem[begin - 1])) --begin;
    if (begin == i) continue;
    if (begin != 0 && stem[begin - 1] != '.' && stem[begin - 1] != '_') continue;
    return DigitRun{begin, i};
  }
  const auto last = stem.find_last_of("0123456789");
  if (last == std::string_view::npos) return std::nullopt;
  std::size_t begin = last;
  while (begin > 0 && is_digit(stem[begin - 1])) --begin;
  return DigitRun{begin, last + 1};
}

// The frame number of a folder entry, when the entry belongs to the sequence.
std::optional<std::uint32_t> member_number(std::string_view name, std::string_view prefix,
                                           std::string_view suffix, std::size_t padding,
                                           std::string_view extension) {
  const NameParts parts = split_name(name);
  if (!parts.extension || *parts.extension != extension || !is_valid_utf8(*parts.extension))
    return std::nullopt;
  const std::string_view stem = parts.stem;
  if (!is_valid_utf8(stem) || stem.size() != prefix.size() + padding + suffix.size() ||
      !stem.starts_with(prefix) || !stem.ends_with(suffix))
    return std::nullopt;
  const std::string_view digits = stem.substr(prefix.size(), padding);
  if (digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<fs::path> canonical_path(const fs::path& path) {
  // The system would read such a path only up to the NUL: another file.
  if (has_nul(path)) return fail(std::string(kNulInPath));
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return fail(io_error_text(error));
  return canonical;
}

// Paths go to tools as program arguments and come back in JSON results;
// refuse what cannot make that trip before anything is made.
Status check_tool_path(const fs::path& path) {
  if (has_nul(path)) return fail(std::string(kNulInPath));
  if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8Path));
  return {};
}

// An absolute form for the command line: a relative path that begins with
// "-" would otherwise be read as an option.
Result<fs::path> tool_argument_path(const fs::path& path) { return absolute_path(path); }

// The same for an ffmpeg pattern, whose current-folder part needs escaping.
Result<fs::path> absolute_pattern(const fs::path& pattern) {
  if (pattern.is_absolute()) return pattern;
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  return fs::path(escape_percent(cwd.native())) / pattern;
}

bool valid_size(std::optional<std::uint32_t> size) {
  return !size || (*size % 2 == 0 && *size >= 2 && *size <= 16384);
}

bool valid_fps(double fps) { return std::isfinite(fps) && fps > 0.0 && fps <= 240.0; }

// streams[0].{key} as a whole number in 1..4294967295.
std::optional<std::uint32_t> stream_dimension(const nlohmann::json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const nlohmann::json& stream = streams->front();
  if (!stream.is_object()) return std::nullopt;
  auto value = stream.find(key);
  if (value == stream.end() || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  const auto n = value->get<std::int64_t>();
  if (n >= 1 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  return std::nullopt;
}

Result<std::size_t> count_entries(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(last_io_error_text());
  std::size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_io_error_text());
      return count;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
}

}  // namespace

Result<nlohmann::json> write_image_sequence_json(const ImageSequence& sequence) {
  auto text = [](const fs::path& path) -> Result<std::string> {
    if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8Path));
    return path.native();
  };
  auto pattern = text(sequence.pattern);
  if (!pattern) return std::move(pattern).take_error();
  nlohmann::json files = nlohmann::json::array();
  for (const fs::path& file : sequence.files) {
    auto name = text(file);
    if (!name) return std::move(name).take_error();
    files.push_back(std::move(*name));
  }
  nlohmann::json out = nlohmann::json::object();
  out["pattern"] = std::move(*pattern);
  out["files"] = std::move(files);
  out["first"] = sequence.first;
  out["last"] = sequence.last;
  out["padding"] = sequence.padding;
  return out;
}

Result<ImageSequence> detect_image_sequence(const fs::path& frame) {
  const fs::path file_name = frame.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail("시퀀스 이름 오류");
  const NameParts parts = split_name(file_name.native());
  if (!is_valid_utf8(parts.stem)) return fail("시퀀스 이름 오류");
  if (!parts.extension || !is_valid_utf8(*parts.extension)) return fail("시퀀스 확장자 오류");
  const std::string_view stem = parts.stem;
  const std::string_view extension = *parts.extension;

  const auto number = find_frame_number(stem);
  if (!number) return fail("프레임 번호가 있는 파일을 선택해주세요 (예: shot.1001.exr).");
  const std::string_view prefix = stem.substr(0, number->begin);
  const std::string_view suffix = stem.substr(number->end);
  const std::size_t padding = number->end - number->begin;

  const fs::path parent = frame.parent_path();
  if (parent.empty()) return fail("시퀀스 폴더 오류");
  // The sequence's paths are handed to tools; a canonical folder keeps a
  // relative name such as "-plates" from reading as an option.
  auto folder = canonical_path(parent);
  if (!folder) return std::move(folder).take_error();
  if (!is_valid_utf8(folder->native())) return fail(std::string(kInvalidUtf8Path));

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), ::closedir);
  if (!dir) return fail(last_io_error_text());
  std::vector<std::pair<std::uint32_t, std::string>> members;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_io_error_text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto n = member_number(name, prefix, suffix, padding, extension))
      members.emplace_back(*n, std::string(name));
  }
  if (members.empty()) return fail("시퀀스가 비어 있습니다.");
  std::sort(members.begin(), members.end());

  ImageSequence sequence;
  sequence.first = members.front().first;
  sequence.last = members.back().first;
  sequence.padding = padding;
  sequence.files.reserve(members.size());
  for (const auto& member : members) sequence.files.push_back(*folder / member.second);
  sequence.pattern = fs::path(escape_percent(folder->native())) /
                     fmt::format("{}%0{}d{}.{}", escape_percent(prefix), padding,
                                 escape_percent(suffix), escape_percent(extension));
  return sequence;
}

Result<ImageSequence> resolve_sequence_input(const fs::path& frame) {
  auto sequence = detect_image_sequence(frame);
  if (!sequence) return sequence;
  const std::uint64_t span = std::uint64_t{sequence->last} - std::uint64_t{sequence->first} + 1;
  if (span != sequence->files.size()) return fail("시퀀스 중간에 누락된 프레임이 있습니다.");
  return sequence;
}

Result<std::vector<ImageSequence>> collect_convert_inputs(const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return fail("시퀀스 입력이 없습니다.");
  std::set<fs::path> covered;
  std::vector<ImageSequence> sequences;
  for (const fs::path& input : inputs) {
    auto canonical = canonical_path(input);
    if (!canonical) return std::move(canonical).take_error();
    if (covered.contains(*canonical)) continue;
    auto sequence = resolve_sequence_input(*canonical);
    if (!sequence) return std::move(sequence).take_error();
    for (const fs::path& file : sequence->files) {
      auto member = canonical_path(file);
      if (!member) return std::move(member).take_error();
      covered.insert(std::move(*member));
    }
    sequences.push_back(std::move(*sequence));
  }
  return sequences;
}

Result<fs::path> convert_sequence_to_mp4(const MediaTools& tools, const ImageSequence& sequence,
                                         const fs::path& output, const EncodeSettings& settings,
                                         double frame_rate, const CancelFlag& cancel,
                                         const ProgressSender& progress) {
  if (!valid_fps(frame_rate) || sequence.files.empty()) return fail("시퀀스 입력 또는 FPS 오류");
  for (const fs::path* path : {&sequence.pattern, &sequence.files.front(), &output}) {
    if (auto checked = check_tool_path(*path); !checked) return std::move(checked).take_error();
  }
  for (const fs::path& file : sequence.files) {
    if (!is_valid_utf8(file.native())) return fail(std::string(kInvalidUtf8Path));
  }
  auto first_file = tool_argument_path(sequence.files.front());
  if (!first_file) return std::move(first_file).take_error();
  auto pattern = absolute_pattern(sequence.pattern);
  if (!pattern) return std::move(pattern).take_error();
  auto target = tool_argument_path(output);
  if (!target) return std::move(target).take_error();

  auto probed = run_tool_streaming(tools.ffprobe,
                                   {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height", "-of", "json", first_file->native()},
                                   {}, std::nullopt, cancel, progress);
  if (!probed) return std::move(probed).take_error();
  auto report = parse_json(probed->std_out);
  if (!report) return std::move(report).take_error();
  const auto width = stream_dimension(*report, "width");
  if (!width) return fail("이미지 너비 오류");
  const auto height = stream_dimension(*report, "height");
  if (!height) return fail("이미지 높이 오류");

  const double duration = static_cast<double>(sequence.files.size()) / frame_rate;
  MediaProbe source;
  source.path = std::move(*pattern);
  source.codec_name = "image sequence";
  source.duration = duration;
  source.fps = frame_rate;
  source.width = *width;
  source.height = *height;
  source.has_audio = false;
  EncodeSettings request_settings = settings;
  request_settings.fps = frame_rate;
  request_settings.first_frame = sequence.first;
  const EncodeRequest request =
      make_encode_request(source, output, request_settings, 0.0, duration);
  if (auto valid = validate_encode_request(request); !valid) return std::move(valid).take_error();

  auto args = build_sequence_encode_args(request, sequence.first, frame_rate);
  auto rendered = render_to_new_file(tools, std::move(args), *target, cancel, duration, progress);
  if (!rendered) return std::move(rendered).take_error();
  return output;
}

int jpeg_quality_scale(std::uint8_t jpeg_quality) {
  return static_cast<int>(std::lround((100.0 - jpeg_quality) * 29.0 / 99.0 + 2.0));
}

Result<fs::path> convert_video_to_sequence(const MediaTools& tools, const MediaProbe& video,
                                           const fs::path& output_dir, ImageFormat format,
                                           std::uint32_t start_number,
                                           const EncodeSettings& settings,
                                           std::uint8_t jpeg_quality, const CancelFlag& cancel,
                                           const ProgressSender& progress) {
  if (jpeg_quality < 1 || jpeg_quality > 100 || !valid_size(settings.width) ||
      !valid_size(settings.height) || !valid_fps(settings.fps))
    return fail("시퀀스 해상도·FPS·JPEG 품질 오류");
  for (const fs::path* path : {&video.path, &output_dir}) {
    if (auto checked = check_tool_path(*path); !checked) return std::move(checked).take_error();
  }
  auto input = tool_argument_path(video.path);
  if (!input) return std::move(input).take_error();

  auto stage = prepare_stage_dir(output_dir);
  if (!stage) return std::move(stage).take_error();
  auto stage_path = absolute_path(stage->path());
  if (!stage_path) return std::move(stage_path).take_error();
  const fs::path frame_pattern = fs::path(escape_percent(stage_path->native())) /
                                 fmt::format("frame.%06d.{}", image_format_extension(format));

  std::vector<std::string> args = {"-hide_banner",
                                   "-nostdin",
                                   "-v",
                                   "warning",
                                   "-progress",
                                   "pipe:1",
                                   "-i",
                                   input->native(),
                                   "-map",
                                   "0:v:0",
                                   "-fps_mode",
                                   "passthrough",
                                   "-start_number",
                                   std::to_string(start_number)};
  switch (format) {
    case ImageFormat::Png:
      args.insert(args.end(), {"-pix_fmt", "rgba"});
      break;
    case ImageFormat::Jpeg:
      args.insert(args.end(), {"-q:v", std::to_string(jpeg_quality_scale(jpeg_quality))});
      break;
    case ImageFormat::Exr:
      args.insert(args.end(), {"-c:v", "exr"});
      break;
  }
  const BurnInSettings burn_in{settings.fps, settings.first_frame, settings.show_timecode,
                               settings.show_frame_number};
  const auto filters = build_scale_filters(settings.width, settings.height, video.height, burn_in);
  if (!filters.empty()) {
    std::string chain;
    for (const std::string& filter : filters) chain += (chain.empty() ? "" : ",") + filter;
    args.push_back("-vf");
    args.push_back(std::move(chain));
  }
  args.push_back(frame_pattern.native());

  auto run = run_tool_streaming(tools.ffmpeg, args, {}, video.duration, cancel, progress);
  if (!run) return std::move(run).take_error();
  auto written = count_entries(stage->path());
  if (!written) return std::move(written).take_error();
  if (*written == 0) return fail("추출된 프레임이 없습니다.");
  return publish_stage_dir(std::move(*stage), output_dir);
}

void forward_step_events(ProgressReceiver step_events, const ProgressSender& progress, float base,
                         float scale) {
  while (auto event = step_events.recv()) {
    if (const auto* step = std::get_if<event::Progress>(&*event)) {
      // fmin, not std::min: a NaN fraction becomes the cap instead of NaN.
      progress.send(event::Progress{std::fmin(base + step->fraction * scale, 0.999f)});
    } else {
      progress.send(std::move(*event));
    }
  }
}

}  // namespace vlmr
