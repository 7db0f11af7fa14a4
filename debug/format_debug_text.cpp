#include "debug/debug_print.h"

// Each area keeps its last byte for the terminating zero.
constexpr UINT32 TEXT_LIMIT = DEBUG_TEXT_SIZE - 1;
constexpr UINT32 SCRATCH_LIMIT = DEBUG_SCRATCH_SIZE - 1;

constexpr UINT32 DECIMAL = 10;
constexpr UINT32 HEXADECIMAL = 16;
// Digits between separators: thousands in decimal, 16-bit halves in hex.
constexpr UINT32 DECIMAL_GROUP = 3;
constexpr UINT32 HEXADECIMAL_GROUP = 4;
constexpr UINT32 SIGN_BIT = 0x80000000;

static constexpr CHAR8 DIGITS[] = "0123456789ABCDEF";

VOID FormatInteger(UINT32 Value, CHAR8 *Destination, UINT32 Width, UINT32 Flags, UINT32 Base) {
  // A wider text would overrun the scratch area.
  if (Width > SCRATCH_LIMIT) {
    Width = SCRATCH_LIMIT;
  }
  // Any other base could divide by zero or never end.
  UINT32 Group = HEXADECIMAL_GROUP;
  if (Base != HEXADECIMAL) {
    Base = DECIMAL;
    Group = DECIMAL_GROUP;
  }
  BOOLEAN Negative = (Flags & FORMAT_SIGNED) != 0 && (Value & SIGN_BIT) != 0;
  if (Negative) {
    // Unsigned negation, so -2147483648 keeps all its digits.
    Value = 0u - Value;
  }

  // Built backwards from the end of the scratch area, then moved to its
  // start: no reversal, and a separator goes in only before another digit.
  UINTN Start = SCRATCH_LIMIT;
  Destination[Start] = 0;
  UINT32 GroupDigits = 0;
  do {
    if ((Flags & FORMAT_GROUP) != 0 && GroupDigits == Group) {
      Destination[--Start] = ',';
      GroupDigits = 0;
    }
    Destination[--Start] = DIGITS[Value % Base];
    Value /= Base;
    GroupDigits++;
  } while (Value != 0);

  if (Negative) {
    Destination[--Start] = '-';
  } else if ((Flags & FORMAT_PLUS) != 0) {
    Destination[--Start] = '+';
  }

  CHAR8 Pad = ' ';
  if ((Flags & FORMAT_ZERO_PAD) != 0) {
    Pad = '0';
  } else if ((Flags & FORMAT_NO_PAD) != 0) {
    Width = 0;
  }
  while (SCRATCH_LIMIT - Start < Width) {
    Destination[--Start] = Pad;
  }

  UINTN Index = 0;
  do {
    Destination[Index] = Destination[Start + Index];
  } while (Destination[Index++] != 0);
}

// Appends as much of Source as the text area holds; a null Source adds nothing.
static UINTN AppendText(CHAR8 *Text, UINTN Count, const CHAR8 *Source) {
  if (Source == nullptr) {
    return Count;
  }
  while (*Source != 0 && Count < TEXT_LIMIT) {
    Text[Count++] = *Source++;
  }
  return Count;
}

static BOOLEAN IsDigit(CHAR8 Character) { return Character >= '0' && Character <= '9'; }

UINT32 FormatDebugText(CHAR8 *Text, const CHAR8 *Format, va_list Arguments) {
  CHAR8 Scratch[DEBUG_SCRATCH_SIZE];
  UINTN Count = 0;

  while (*Format != 0 && Count < TEXT_LIMIT) {
    if (*Format != '%') {
      Text[Count++] = *Format++;
      continue;
    }
    Format++;

    // Only one flag: a second one falls through to be the conversion.
    UINT32 Flags = 0;
    if (*Format == '-') {
      Flags |= FORMAT_NO_PAD;
      Format++;
    } else if (*Format == '+') {
      Flags |= FORMAT_PLUS;
      Format++;
    } else if (*Format == ' ') {
      Flags |= FORMAT_SPACE;
      Format++;
    }

    UINT32 Width = 0;
    BOOLEAN WidthArgument = FALSE;
    if (*Format == '*') {
      WidthArgument = TRUE;
      Format++;
    } else {
      if (*Format == '0') {
        Flags |= FORMAT_ZERO_PAD;
        Format++;
      }
      while (IsDigit(*Format)) {
        // Past the scratch area's width it stops growing, so a long digit
        // run cannot wrap to a small width; FormatInteger caps it.
        if (Width <= SCRATCH_LIMIT) {
          Width = Width * DECIMAL + (UINT32)(*Format - '0');
        }
        Format++;
      }
    }

    if (*Format == ',') {
      Flags |= FORMAT_GROUP;
      Format++;
    }

    // A format cut inside a conversion ends the text; no argument is
    // taken for it, not even the width's.
    CHAR8 Conversion = *Format;
    if (Conversion == 0) {
      break;
    }
    Format++;
    if (WidthArgument) {
      Width = (UINT32)va_arg(Arguments, UINTN);
    }

    UINT32 Base = 0;
    const CHAR8 *Appended = nullptr;
    if (Conversion == 'x' || Conversion == 'X' || Conversion == 'p') {
      Base = HEXADECIMAL;
    } else if (Conversion == 'd' || Conversion == 'i') {
      Base = DECIMAL;
      Flags |= FORMAT_SIGNED;
    } else if (Conversion == 'u') {
      Base = DECIMAL;
    } else if (Conversion == 'c') {
      // Written directly: a zero byte here still counts.
      Text[Count++] = (CHAR8)(UINT8)va_arg(Arguments, UINTN);
    } else if (Conversion == 's') {
      Appended = va_arg(Arguments, const CHAR8 *);
    }
    // Anything else appends nothing rather than whatever the scratch holds.

    if (Base != 0) {
      FormatInteger((UINT32)va_arg(Arguments, UINTN), Scratch, Width, Flags, Base);
      Appended = Scratch;
    }
    Count = AppendText(Text, Count, Appended);
  }

  Text[Count] = 0;
  return (UINT32)Count;
}
