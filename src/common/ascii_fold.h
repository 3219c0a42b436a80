#pragma once

// ASCII case folding: A to Z become a to z and every other unit stays as it
// is. The names compared without case here (extensions, device names, drive
// letters) are ASCII, so no other letter is folded. Freestanding.
template <typename Unit>
constexpr Unit ascii_lower(Unit unit) {
    return unit >= Unit('A') && unit <= Unit('Z') ? static_cast<Unit>(unit - 'A' + 'a') : unit;
}

// The same for every unit of a text (a std::string or std::u16string).
template <typename Text>
Text ascii_lowered(Text text) {
    for (auto& unit : text) unit = ascii_lower(unit);
    return text;
}
