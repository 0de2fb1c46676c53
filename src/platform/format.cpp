// Bounded formatting with 32-bit integer conversions on every platform, so that a
// message formats the same on 64-bit Linux as on 32-bit Windows.
#include "platform.h"

namespace {

// Length counts the characters the whole message needs, including those that did not fit, so the
// end of PlatFormatV can tell whether the text was cut.
struct Out {
    char *Buffer;
    size_t Size;
    size_t Length;
    void Put(char c) {
        // One byte stays free for the terminator: with Size 4 only indexes 0 to 2 are stored, and
        // with Size 0 the buffer is never touched.
        if (Length + 1 < Size) Buffer[Length] = c;
        Length++;
    }
};

void PutPadded(Out &out, const char *text, size_t length, int32_t width, bool left, char pad) {
    size_t fill = width > 0 && static_cast<size_t>(width) > length ? width - length : 0;
    if (!left)
        for (size_t i = 0; i < fill; i++) out.Put(pad);
    for (size_t i = 0; i < length; i++) out.Put(text[i]);
    // Fill on the right is spaces whatever pad is, since zeros after a number would change its
    // value.
    if (left)
        for (size_t i = 0; i < fill; i++) out.Put(' ');
}

}  // namespace

int32_t PlatFormatV(char *buffer, size_t size, const char *format, va_list args) {
    Out out{buffer, size, 0};
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        p++;
        bool left = false, zero = false;
        // Flags come in any order and may repeat. A leading 0 is taken here, so %08x gives zero
        // fill and width 8.
        for (;; p++) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else break;
        }
        int32_t width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        while (*p == 'l' || *p == 'h') p++;  // every integer is 32 bits here
        // The longest result is 11 characters, a sign and ten decimal digits. Digits are stored
        // lowest first and reversed below.
        char digits[16];
        size_t n = 0;
        switch (*p) {
            case 'd':
            case 'i': {
                int32_t v = va_arg(args, int32_t);
                // Negating in unsigned arithmetic keeps -2147483648 defined: it becomes
                // 2147483648.
                uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                // The do loop runs at least once, so 0 still gives one digit.
                do digits[n++] = static_cast<char>('0' + u % 10); while (u /= 10);
                if (v < 0) digits[n++] = '-';
                break;
            }
            case 'u': {
                uint32_t u = va_arg(args, uint32_t);
                do digits[n++] = static_cast<char>('0' + u % 10); while (u /= 10);
                break;
            }
            case 'x':
            case 'X': {
                uint32_t u = va_arg(args, uint32_t);
                const char *hex = *p == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
                do digits[n++] = hex[u & 15]; while (u >>= 4);
                break;
            }
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                PutPadded(out, &c, 1, width, left, ' ');
                continue;
            }
            case 's': {
                const char *s = va_arg(args, const char *);
                if (!s) s = "(null)";
                size_t len = 0;
                while (s[len]) len++;
                PutPadded(out, s, len, width, left, ' ');
                continue;
            }
            case '%':
                out.Put('%');
                continue;
            case '\0':
                // Steps back so that the loop's p++ lands on the terminator again instead of
                // passing it when the format ends inside a conversion.
                p--;
                continue;
            default:
                out.Put(*p);
                continue;
        }
        char text[16];
        for (size_t i = 0; i < n; i++) text[i] = digits[n - 1 - i];
        // For %05d of -42, '-' goes out first and "42" is then padded to width 4, giving -0042.
        if (zero && !left && text[0] == '-') {
            // The sign goes before the zeros.
            out.Put('-');
            PutPadded(out, text + 1, n - 1, width > 0 ? width - 1 : 0, false, '0');
        } else {
            PutPadded(out, text, n, width, left, zero && !left ? '0' : ' ');
        }
    }
    if (size > 0) buffer[out.Length < size ? out.Length : size - 1] = '\0';
    // The count is what the buffer holds without the terminator: 10 characters into size 8 return
    // 7.
    return static_cast<int32_t>(out.Length < size ? out.Length : (size ? size - 1 : 0));
}

int32_t PlatFormat(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = PlatFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}
