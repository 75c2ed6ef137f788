// Icon 128: the unit's front panel with a green sweep trace and its output beam.
#include "res/dialog_template.h"

namespace deze::res {

// clang-format off
const char* const kMainFrameIconXpm[] = {
    "32 32 7 1",
    ". c None",
    "k c #000000",
    "g c #00FF00",
    "d c #006400",
    "w c #DCDCDC",
    "s c #808080",
    "y c #FFFF00",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "..ssssssssssssssssssssssssssss..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwkkkkkkkkkkkkkkkkwwwwwwwws..",
    "..swwkkkkkkggggkkkkkkwwwwwwwws..",
    "..swwkkkkkgddddgkkkkkwwwwwwwws..",
    "..swwkkkkgdkkkkdgkkkkwwkkkkwws..",
    "..swwkkkgdkkkkkkdgkkkwwkkkyggggg",
    "..swwkkkdkkkkkkkkdkkkwwkkkyggggg",
    "..swwkkgkkkkkkkkkkgkkwwkkkkwws..",
    "..swwkgdkkkkkkkkkkdgkwwwwwwwws..",
    "..swwkdkkkkkkkkkkkkdkwwwwwwwws..",
    "..swwkkkkkkkkkkkkkkkkwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..swwwwwwwwwwwwwwwwwwwwwwwwwws..",
    "..ssssssssssssssssssssssssssss..",
    "....ssss................ssss....",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................"
};
// clang-format on

}  // namespace deze::res
