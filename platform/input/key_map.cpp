/*
 * Translates macOS virtual key codes into the evdev code and X keysym of the same key, from one
 * constant table. A compile-time check keeps that table strictly ascending by macOS code, and
 * LookupMacKey relies on this order for its binary search. Nothing is built or changed at run
 * time, so lookups need no lock and no initialisation call. New rows belong at the place their
 * macOS code gives them, not beside related keys: 22 is the 6 key and 23 the 5 key.
 */
#include "platform/input/key_map.h"

#include <linux/input-event-codes.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>

namespace platform::input {
namespace {

// A PC keyboard's keys by the macOS code of the same place. The Mac's Command keys are Super;
// F13, F14 and F15 stand where a PC keyboard has Print Screen, Scroll Lock and Pause, and Help
// where it has Insert, so those are what a user on this system pressed. Fn (63) has no key here.
constexpr std::array kTable = std::to_array<KeyMapping>({
    {0, KEY_A, XK_a},
    {1, KEY_S, XK_s},
    {2, KEY_D, XK_d},
    {3, KEY_F, XK_f},
    {4, KEY_H, XK_h},
    {5, KEY_G, XK_g},
    {6, KEY_Z, XK_z},
    {7, KEY_X, XK_x},
    {8, KEY_C, XK_c},
    {9, KEY_V, XK_v},
    {10, KEY_102ND, XK_less},
    {11, KEY_B, XK_b},
    {12, KEY_Q, XK_q},
    {13, KEY_W, XK_w},
    {14, KEY_E, XK_e},
    {15, KEY_R, XK_r},
    {16, KEY_Y, XK_y},
    {17, KEY_T, XK_t},
    {18, KEY_1, XK_1},
    {19, KEY_2, XK_2},
    {20, KEY_3, XK_3},
    {21, KEY_4, XK_4},
    {22, KEY_6, XK_6},
    {23, KEY_5, XK_5},
    {24, KEY_EQUAL, XK_equal},
    {25, KEY_9, XK_9},
    {26, KEY_7, XK_7},
    {27, KEY_MINUS, XK_minus},
    {28, KEY_8, XK_8},
    {29, KEY_0, XK_0},
    {30, KEY_RIGHTBRACE, XK_bracketright},
    {31, KEY_O, XK_o},
    {32, KEY_U, XK_u},
    {33, KEY_LEFTBRACE, XK_bracketleft},
    {34, KEY_I, XK_i},
    {35, KEY_P, XK_p},
    {36, KEY_ENTER, XK_Return},
    {37, KEY_L, XK_l},
    {38, KEY_J, XK_j},
    {39, KEY_APOSTROPHE, XK_apostrophe},
    {40, KEY_K, XK_k},
    {41, KEY_SEMICOLON, XK_semicolon},
    {42, KEY_BACKSLASH, XK_backslash},
    {43, KEY_COMMA, XK_comma},
    {44, KEY_SLASH, XK_slash},
    {45, KEY_N, XK_n},
    {46, KEY_M, XK_m},
    {47, KEY_DOT, XK_period},
    {48, KEY_TAB, XK_Tab},
    {49, KEY_SPACE, XK_space},
    {50, KEY_GRAVE, XK_grave},
    {51, KEY_BACKSPACE, XK_BackSpace},
    {53, KEY_ESC, XK_Escape},
    {54, KEY_RIGHTMETA, XK_Super_R},
    {55, KEY_LEFTMETA, XK_Super_L},
    {56, KEY_LEFTSHIFT, XK_Shift_L},
    {57, KEY_CAPSLOCK, XK_Caps_Lock},
    {58, KEY_LEFTALT, XK_Alt_L},
    {59, KEY_LEFTCTRL, XK_Control_L},
    {60, KEY_RIGHTSHIFT, XK_Shift_R},
    {61, KEY_RIGHTALT, XK_Alt_R},
    {62, KEY_RIGHTCTRL, XK_Control_R},
    {64, KEY_F17, XK_F17},
    {65, KEY_KPDOT, XK_KP_Decimal},
    {67, KEY_KPASTERISK, XK_KP_Multiply},
    {69, KEY_KPPLUS, XK_KP_Add},
    {71, KEY_NUMLOCK, XK_Num_Lock},
    {72, KEY_VOLUMEUP, XF86XK_AudioRaiseVolume},
    {73, KEY_VOLUMEDOWN, XF86XK_AudioLowerVolume},
    {74, KEY_MUTE, XF86XK_AudioMute},
    {75, KEY_KPSLASH, XK_KP_Divide},
    {76, KEY_KPENTER, XK_KP_Enter},
    {78, KEY_KPMINUS, XK_KP_Subtract},
    {79, KEY_F18, XK_F18},
    {80, KEY_F19, XK_F19},
    {81, KEY_KPEQUAL, XK_KP_Equal},
    {82, KEY_KP0, XK_KP_0},
    {83, KEY_KP1, XK_KP_1},
    {84, KEY_KP2, XK_KP_2},
    {85, KEY_KP3, XK_KP_3},
    {86, KEY_KP4, XK_KP_4},
    {87, KEY_KP5, XK_KP_5},
    {88, KEY_KP6, XK_KP_6},
    {89, KEY_KP7, XK_KP_7},
    {90, KEY_F20, XK_F20},
    {91, KEY_KP8, XK_KP_8},
    {92, KEY_KP9, XK_KP_9},
    {93, KEY_YEN, XK_yen},
    {94, KEY_RO, XK_underscore},
    {95, KEY_KPJPCOMMA, XK_KP_Separator},
    {96, KEY_F5, XK_F5},
    {97, KEY_F6, XK_F6},
    {98, KEY_F7, XK_F7},
    {99, KEY_F3, XK_F3},
    {100, KEY_F8, XK_F8},
    {101, KEY_F9, XK_F9},
    {102, KEY_MUHENKAN, XK_Muhenkan},
    {103, KEY_F11, XK_F11},
    {104, KEY_HENKAN, XK_Henkan},
    {105, KEY_SYSRQ, XK_Print},
    {106, KEY_F16, XK_F16},
    {107, KEY_SCROLLLOCK, XK_Scroll_Lock},
    {109, KEY_F10, XK_F10},
    {110, KEY_COMPOSE, XK_Menu},
    {111, KEY_F12, XK_F12},
    {113, KEY_PAUSE, XK_Pause},
    {114, KEY_INSERT, XK_Insert},
    {115, KEY_HOME, XK_Home},
    {116, KEY_PAGEUP, XK_Page_Up},
    {117, KEY_DELETE, XK_Delete},
    {118, KEY_F4, XK_F4},
    {119, KEY_END, XK_End},
    {120, KEY_F2, XK_F2},
    {121, KEY_PAGEDOWN, XK_Page_Down},
    {122, KEY_F1, XK_F1},
    {123, KEY_LEFT, XK_Left},
    {124, KEY_RIGHT, XK_Right},
    {125, KEY_DOWN, XK_Down},
    {126, KEY_UP, XK_Up},
});

// Compares each row with the one before it. Using >= rejects duplicates as well as wrong order: 51
// followed by 53 passes, while 53 followed by 53 fails. Gaps between codes are allowed, and only
// the macOS column is checked, not the evdev codes or keysyms.
constexpr bool SortedUnique() {
  for (size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].mac >= kTable[i].mac) return false;
  }
  return true;
}
// A misplaced or repeated row stops the build here; otherwise the binary search could miss keys
// that are in the table.
static_assert(SortedUnique(), "the key table is sorted by macOS code, one entry each");

}  // namespace

// The span points into the constant table itself, so it stays valid for the whole run of the
// program and copies nothing.
std::span<const KeyMapping> KeyMappings() { return kTable; }

// Finds the row by binary search, in about seven comparisons, and returns a copy of it. A code
// without a row gives nullopt, which callers must check before using the result.
std::optional<KeyMapping> LookupMacKey(uint16_t mac) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), mac,
                             [](const KeyMapping& m, uint16_t code) { return m.mac < code; });
  // lower_bound gives the first row whose code is not below the one asked for, which need not be a
  // match. Code 52 has no row and lands on 53, so the codes differ and the result is empty. Code
  // 127 is past the last row, 126, and gives end(), which must be tested before it is
  // dereferenced.
  if (it == kTable.end() || it->mac != mac) return std::nullopt;
  return *it;
}

}  // namespace platform::input
