// Bad input as a new user gives it: each field and the command line, one table each.
// Every case checks the result the rules give, or a clear error, and that nothing
// already in the window is lost.
#include "app/options.h"
#include "frame/crc.h"
#include "platform/byte_text.h"
#include "platform/cp1252.h"
#include "platform/errors.h"
#include "tests/app/form_fixture.h"

#include <QPushButton>

#include <iostream>
#include <sstream>

namespace tarvix::testing {
namespace {

// What a control shows for a byte text: how a user's bytes get into a field.
QString shownText(const ByteText& bytes) { return QString::fromStdU32String(ByteTextToDisplay(bytes)); }

// The refusal of a character a byte text cannot hold.
std::string noByte(const std::string& field, const char* shown, const char* code, const char* consequence) {
    // Builds the refusal for a character outside Windows-1252: the field, the character as typed,
    // its code point, then what was not done. For example, noByte("The text to send", shown,
    // "U+03A9", "nothing was sent") ends "...code page; nothing was sent."
    return field + " holds '" + shown + "' (" + code + "), a character with no byte in the Windows-1252 code page; " +
           consequence + ".";
}

// The consequence the Set button's refusals end with.
constexpr const char* kNotApplied = "the settings were not applied";

// The conversion error as the window reports it. Callers pass the text with the '$' the report
// puts before it, so a typed "zz" is expected as invalid("$zz").
std::string invalid(const std::string& text) { return "'" + text + "' is not a valid integer value."; }

// Plain concatenation: repeat("5A", 3) is "5A5A5A". With a three-byte UTF-8 character, 33334
// copies make 100,002 bytes.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// A string comes back unchanged from QString only if it is well-formed UTF-8; a multi-byte
// character cut after its first byte comes back changed.
bool validUtf8(const std::string& s) { return QString::fromUtf8(s).toUtf8().toStdString() == s; }

// A one-line text that quotes at most about 40 characters of what the user gave.
void expectShortLine(const std::string& text, const std::string& name) {
    // The same limits hold for errors and warnings: no line break, at most 130 bytes (size counts
    // bytes, not characters), and no multi-byte character split where a long quote is cut.
    EXPECT_EQ(text.find('\n'), std::string::npos) << name;
    EXPECT_LE(text.size(), 130u) << name << ": " << text;
    EXPECT_TRUE(validUtf8(text)) << name << ": a character cut in half";
}

// The I/O base the address field shows for each port index from 0 to 3; it is checked after a
// window starts with a command-line port.
const char* const kStandardIo[] = {"3f8", "2f8", "3e8", "2e8"};

class BadInputTest : public FormTest {
protected:
    // A window as the user finds it: started, a frame taken, a byte received.
    void start() {
        // No port comes from the command line. The start must report nothing, or every case after
        // it would see a stray report.
        form->FormCreate(std::nullopt);
        ASSERT_TRUE(report.shown.empty());
        // A frame taken from "4B 69" and a received 'x', whose hexadecimal line is "78 ", give
        // each case something that bad input must not disturb.
        form->EditHex->setText(QStringLiteral("4B 69"));
        form->ButtonHex->click();
        form->display().AppendReceivedByte('x');
        // Emptied last, so a case's checks see only what its own input caused.
        clearLogs();
    }
    void clearLogs() {
        report.shown.clear();
        log.entries.clear();
        io.log.clear();
        comm->calls.clear();
    }
    // A new window over new fakes, as at the next start of the program.
    void restart() {
        // TearDown and SetUp build a fresh window over fresh fakes; the reader count restarts at
        // zero, so a case's single reader start is counted exactly.
        TearDown();
        FormTest::SetUp();
        readersStarted = 0;
        clearLogs();
    }
    // The frame starts at SendBuffer[1] and runs for SendCount bytes. After a frame is taken, that
    // count includes the two CRC bytes; after a bad pair, it covers only the data read.
    std::vector<std::uint8_t> frame() const {
        return {form->SendBuffer.begin() + 1, form->SendBuffer.begin() + 1 + form->SendCount};
    }
    // Turns the field's shown text back into the bytes it stands for, so fields compare as byte
    // texts.
    ByteText editSend() const { return DisplayToByteText(form->EditSend->text().toStdU32String()); }
    std::string crcLabel() const { return form->LabelCRC->text().toStdString(); }
};

// Each case runs on a fresh window that already holds a frame and a received byte.
TEST_F(BadInputTest, HexEntryGivesTheFrameOrNamesTheBadPairAndKeepsTheWindow) {
    struct Case {
        std::string name;
        QString typed;
        std::string data;      // the data bytes stored, before a bad pair if there is one
        std::string report;    // in UTF-8; empty where the entry is taken
        bool refused = false;  // refused before any pair is read: the frame before stays
    };
    const auto noHexByte = [](const char* shown, const char* code) {
        return noByte("The hexadecimal entry", shown, code, "no frame was taken");
    };
    const std::string tooLong =
        "The frame is longer than 498 bytes: 498 data bytes and the two CRC bytes fill the send buffer.";
    // 0x5A pairs store 'Z' bytes. 498 of them plus the two CRC bytes fill the send buffer. A 499th
    // pair, or the 5000 pairs of the 10000-character case, stores the first 498 and reports the
    // frame too long, with no CRC. Entries of separators only are taken as an empty frame that
    // carries just the CRC of no data.
    const std::vector<Case> cases = {
        {"non-hex pair", "zz", "", invalid("$zz")},
        {"second digit not hex", "0g", "", invalid("$0g")},
        {"bad pair after a good one", "01 0g", "\x01", invalid("$0g")},
        {"lone comma", ",", "", ""},
        {"lone dollar", "$", "", ""},
        {"lone blank", " ", "", ""},
        {"separators only", "$ ,;/|", "", ""},
        {"separator in a pair's second place", "0,1", "", invalid("$0,")},
        {"tab is no separator", "01\t02", "\x01", invalid("$\u24090")},
        {"499 pairs", QString::fromStdString(repeat("5A", 499)), std::string(498, 'Z'), tooLong},
        {"498 pairs fit", QString::fromStdString(repeat("5A", 498)), std::string(498, 'Z'), ""},
        {"10000 hex characters", QString::fromStdString(repeat("5A", 5000)), std::string(498, 'Z'), tooLong},
        {"10000 non-hex characters", QString(10000, QChar('z')), "", invalid("$zz")},
        {"10000 blanks", QString(10000, QChar(' ')), "", ""},
        // The line edit keeps all of a long paste: the bad pair at its end is still seen.
        {"a 1 MB paste ending in a bad pair", QString(1'000'000, QChar(' ')) + "zz", "", invalid("$zz")},
        {"omega", QString::fromUtf8("01 \u03A92"), "", noHexByte("\u03A9", "U+03A9"), true},
        {"emoji",
         QString::fromUtf8("01 \U0001F600"
                           "2"),
         "", noHexByte("\U0001F600", "U+1F600"), true},
        {"emoji first",
         QString::fromUtf8("\U0001F600"
                           "1"),
         "", noHexByte("\U0001F600", "U+1F600"), true},
        {"CJK, the first named", QString::fromUtf8("\u65E5\u672C"), "", noHexByte("\u65E5", "U+65E5"), true},
        // In the code page, so it is its byte 0x80 and shows as itself.
        {"euro sign", QString::fromUtf8("0\u20AC"), "", invalid("$0\u20AC")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        start();
        const ByteText sendBefore = editSend();
        const std::string crcBefore = crcLabel();
        const std::vector<std::uint8_t> frameBefore = frame();
        const QString ioBefore = form->EditIO->text();

        form->EditHex->setText(c.typed);
        form->ButtonHex->click();

        // On success and on failure alike, the typed text is left in the field.
        EXPECT_EQ(form->EditHex->text(), c.typed) << "the entry stays for correcting";
        if (c.report.empty()) {
            EXPECT_TRUE(report.shown.empty()) << (report.shown.empty() ? "" : report.shown[0]);
            // An accepted entry gives the data followed by its CRC text. The send field shows that
            // frame only up to its first zero byte.
            const std::string crc = CrcText(Crc16(c.data));
            const std::string whole = c.data + crc;
            EXPECT_EQ(frame(), std::vector<std::uint8_t>(whole.begin(), whole.end()));
            EXPECT_EQ(editSend(), UpToFirstZero(whole));
            EXPECT_EQ(crcLabel(), CrcDisplayText(Crc16(c.data)));
        } else {
            ASSERT_EQ(report.shown.size(), 1u);
            EXPECT_EQ(report.shown[0], c.report);
            // Characters outside the code page are refused before any pair is read, which leaves
            // the previous frame whole. A bad pair instead leaves the pairs before it: "01 0g"
            // gives SendCount 1 and the single byte 0x01.
            if (c.refused) {
                EXPECT_EQ(frame(), frameBefore);
            } else {
                EXPECT_EQ(form->SendCount, static_cast<std::int32_t>(c.data.size()));
                EXPECT_EQ(frame(), std::vector<std::uint8_t>(c.data.begin(), c.data.end()))
                    << "no CRC after a bad pair";
            }
            // A failed entry changes neither the send field nor the CRC label.
            EXPECT_EQ(editSend(), sendBefore);
            EXPECT_EQ(crcLabel(), crcBefore);
        }
        // Whatever the case, the rest of the window holds: the address field, the received line,
        // the open port, no port writes, and the one reader started by start().
        EXPECT_EQ(form->EditIO->text(), ioBefore);
        EXPECT_EQ(form->display().hexLine(), "78 ");
        EXPECT_TRUE(comm->open);
        EXPECT_TRUE(io.writes().empty()) << "TakeHex touches no port";
        EXPECT_EQ(readersStarted, 1);
    }
}

// Each address runs twice. A failed Set must leave the port closed even when a reader already
// runs; a taken address leaves it open with exactly one reader in both windows.
TEST_F(BadInputTest, IoAddressIsHexOrTheDocumentedErrorWithThePortLeftClosed) {
    struct Case {
        std::string name;
        QString typed;
        std::string report;  // in UTF-8; empty where the address is taken
        std::uint16_t base;
    };
    // Only hexadecimal digits without prefix or sign are accepted, up to eight. The low 16 bits
    // are kept, so "10000" gives 0, "1ffff" gives 0xFFFF and "fffffff8" gives 0xFFF8.
    const std::vector<Case> cases = {
        {"empty", "", invalid("$"), 0},
        {"blanks", "   ", invalid("$   "), 0},
        {"bare 0x", "0x", invalid("$0x"), 0},
        {"C prefix", "0x3f8", invalid("$0x3f8"), 0},
        {"own dollar", "$3f8", invalid("$$3f8"), 0},
        {"signed", "-3f8", invalid("$-3f8"), 0},
        {"nine hex digits", "123456789", invalid("$123456789"), 0},
        // Named as typed, never as the '?' a byte text would make of it.
        {"omega", QString::fromUtf8("3f8\u03A9"), noByte("The I/O address", "\u03A9", "U+03A9", kNotApplied), 0},
        {"emoji", QString::fromUtf8("\U0001F600"), noByte("The I/O address", "\U0001F600", "U+1F600", kNotApplied), 0},
        {"euro sign", QString::fromUtf8("3f8\u20AC"), invalid("$3f8\u20AC"), 0},
        // Only the low 16 bits of the value are the base.
        {"17 bits", "10000", "", 0x0000},
        {"1ffff", "1ffff", "", 0xFFFF},
        {"eight digits, top bit set", "fffffff8", "", 0xFFF8},
        {"capitals", "2E0", "", 0x2E0},
    };
    for (const Case& c : cases) {
        // A window whose reader already runs, and one where no Set got that far yet.
        for (const bool started : {true, false}) {
            SCOPED_TRACE(c.name + (started ? " (started)" : " (new window)"));
            restart();
            if (started) {
                start();
                ASSERT_TRUE(comm->open);
            }
            // Taken before the click, so a refusal can be shown to leave the base, the reader
            // count and the receive timer as they were.
            const std::uint16_t baseBefore = PortBase;
            const int readersBefore = readersStarted;
            const bool timerBefore = form->TimerIn->isActive();
            const QString baudBefore = form->ComboBoxBaud->currentText();

            form->EditIO->setText(c.typed);
            form->ButtonSet->click();

            EXPECT_EQ(form->EditIO->text(), c.typed) << "the entry stays for correcting";
            // The address never changes the port choice or the baud rate.
            EXPECT_EQ(form->ComboBoxComPort->currentText(), "1");
            EXPECT_EQ(form->ComboBoxBaud->currentText(), baudBefore);
            if (c.report.empty()) {
                EXPECT_TRUE(report.shown.empty()) << (report.shown.empty() ? "" : report.shown[0]);
                EXPECT_EQ(PortBase, c.base);
                EXPECT_TRUE(comm->open);
                EXPECT_EQ(readersStarted, 1);
            } else {
                ASSERT_EQ(report.shown.size(), 1u);
                EXPECT_EQ(report.shown[0], c.report);
                EXPECT_FALSE(comm->open) << "closed before the address was read, and it stays closed";
                EXPECT_EQ(readersStarted, readersBefore) << "no reader starts";
                EXPECT_EQ(PortBase, baseBefore);
                EXPECT_TRUE(io.writes().empty()) << "the UART is not reprogrammed";
                EXPECT_EQ(form->TimerIn->isActive(), timerBefore);
            }
        }
    }
}

// Byte 0 is left out, since the send field's text ends at its first zero byte. The other 255 go
// through the field and must come out of the comm control as one UTF-16 unit each.
TEST_F(BadInputTest, EveryByteFrom1To255GoesOutThroughTheCommControlAsItsCp1252Character) {
    start();
    ByteText bytes;
    for (int b = 1; b <= 255; ++b) bytes.push_back(static_cast<char>(b));
    form->EditSend->setText(shownText(bytes));
    form->ButtonSendComm->click();

    ASSERT_TRUE(report.shown.empty()) << report.shown[0];
    ASSERT_EQ(comm->outputs.size(), 1u);
    const std::u16string& out = comm->outputs[0];
    EXPECT_EQ(out, WidenCp1252(bytes));
    ASSERT_EQ(out.size(), 255u);
    // A few fixed points of the code page, so the widening is checked against more than itself.
    EXPECT_EQ(out[0x01 - 1], u'\x01');
    EXPECT_EQ(out[0x41 - 1], u'A');
    EXPECT_EQ(out[0x7F - 1], u'\x7F');
    EXPECT_EQ(out[0x80 - 1], u'\u20AC');
    EXPECT_EQ(out[0x81 - 1], u'\u0081');
    EXPECT_EQ(out[0x88 - 1], u'\u02C6');
    EXPECT_EQ(out[0x9F - 1], u'\u0178');
    EXPECT_EQ(out[0xA0 - 1], u'\u00A0');
    EXPECT_EQ(out[0xFF - 1], u'\u00FF');
    // The CRC label is computed over the bytes sent, not over the UTF-16 text.
    EXPECT_EQ(crcLabel(), CrcDisplayText(Crc16(bytes)));
    EXPECT_EQ(editSend(), bytes) << "the field keeps exactly what was put in";
    EXPECT_EQ(form->display().hexLine(), "78 ") << "SendComm leaves the hexadecimal line";
}

// Each case runs on a fresh window. A refused text is reported once and sends nothing, touching
// neither the port nor the CRC label; an accepted text goes out once, whole.
TEST_F(BadInputTest, CharactersOutsideTheCodePageTypedIntoEditSendAreRefusedAndNothingIsSent) {
    struct Case {
        std::string name;
        QString typed;
        std::u16string out;  // what goes out; empty where the text is refused
        std::string report;  // in UTF-8
    };
    const auto refused = [](const char* shown, const char* code) {
        return noByte("The text to send", shown, code, "nothing was sent");
    };
    // U+0085 is refused even though the code page has a byte 0x85, because that byte stands for
    // another character. A typed '?' must go out as itself, not be taken for the '?' a byte text
    // makes of a character it cannot hold.
    const std::vector<Case> cases = {
        {"omega", QString::fromUtf8("a\u03A9b"), u"", refused("\u03A9", "U+03A9")},
        {"CJK, the first named", QString::fromUtf8("\u65E5\u672C"), u"", refused("\u65E5", "U+65E5")},
        {"emoji", QString::fromUtf8("ok\U0001F600!"), u"", refused("\U0001F600", "U+1F600")},
        {"raw C1 code", QString::fromUtf8("\u0085"), u"", refused("\u0085", "U+0085")},
        {"a question mark typed is one", "a?", u"a?", ""},
        {"euro sign is in the code page", QString::fromUtf8("\u20AC5"), u"\u20AC5", ""},
        {"Latin-1", QString::fromUtf8("\u00E4\u00F6"), u"\u00E4\u00F6", ""},
        {"blank", " ", u" ", ""},
        {"10000 characters", QString(10000, QChar('k')), std::u16string(10000, u'k'), ""},
        {"a 1 MB paste goes out whole", QString(1 << 20, QChar('k')), std::u16string(1 << 20, u'k'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        start();
        const std::string crcBefore = crcLabel();
        form->EditSend->setText(c.typed);
        form->ButtonSendComm->click();
        EXPECT_EQ(form->EditSend->text(), c.typed) << "the user's text stays as typed";
        if (!c.report.empty()) {
            ASSERT_EQ(report.shown.size(), 1u);
            EXPECT_EQ(report.shown[0], c.report);
            EXPECT_TRUE(comm->outputs.empty());
            EXPECT_TRUE(io.writes().empty()) << "DTR is not touched";
            EXPECT_EQ(crcLabel(), crcBefore);
            continue;
        }
        EXPECT_TRUE(report.shown.empty()) << (report.shown.empty() ? "" : report.shown[0]);
        ASSERT_EQ(comm->outputs.size(), 1u);
        EXPECT_EQ(comm->outputs[0], c.out);
        ByteText sent;
        // The expected CRC covers the text narrowed back to bytes: the euro sign and '5' give 0x80
        // then '5'.
        for (const char16_t ch : c.out) sent.push_back(NarrowCp1252(ch));
        EXPECT_EQ(crcLabel(), CrcDisplayText(Crc16(sent)));
    }
}

// Error cases must make ParseOptions throw a one-line message that contains the fragment. The
// other cases must parse, give the expected port index and warnings, and start a window on that
// port.
TEST_F(BadInputTest, CommandLineGivesAPortOrOneShortClearError) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error;  // part of the one-line error; empty where the line is taken
        int index = 0;
        bool warns = false;
        std::string note = "";  // part of the start-up warning about the command line
    };
    // The port "2" followed by 9999 operands, "0" to "9998"; the note counts them and names the
    // first.
    std::vector<std::string> manyOperands = {"2"};
    for (int i = 0; i < 9999; ++i) manyOperands.push_back(std::to_string(i));
    // Values of about 100,000 bytes check that messages quote only a short start of what was given
    // and stay within the 130-byte line.
    const std::string longX(100000, 'x');
    const std::string longCjk = repeat("\u65E5", 33334);  // 100,002 bytes, three to a character
    // Port numbers are one-based: "2" gives index 1 and "4" gives index 3. A number followed by
    // other text, such as "3" and CJK, still gives its port without a warning. Unreadable operands
    // give index 0, most of them with a warning. After "--", every word is an operand. Bytes that
    // are not UTF-8, and control characters, are quoted as \xNN escapes with backslashes doubled;
    // a bad byte beyond the quoted start does not appear.
    const std::vector<Case> cases = {
        {"none", {}, "", 0, false},
        {"empty", {""}, "", 0, false},
        {"one blank", {" "}, "", 0, false},
        {"blanks", {"   "}, "", 0, true},
        {"a-umlaut", {"\u00E4"}, "", 0, true},
        {"CJK", {"\u65E5\u672C"}, "", 0, true},
        {"3 then CJK", {"3\u65E5\u672C"}, "", 2, false},
        {"100000 characters", {longX}, "", 0, true},
        {"100000 characters after a 4", {"4" + longX}, "", 3, false},
        {"100000 bytes of CJK", {longCjk}, "", 0, true},
        {"a second positional is not the port, and is named", {"2", "3"}, "", 1, false, "the extra operand '3'"},
        {"9999 extra operands are counted", manyOperands, "", 1, false, "the 9999 extra operands from '0' on"},
        {"an extra operand after --", {"--", "2", "-x"}, "", 1, false, "the extra operand '-x' is ignored"},
        {"lone dash", {"-"}, "", 0, true},
        {"-- then a port", {"--", "3"}, "", 2, false},
        {"-- then an option's name", {"--", "--uart"}, "", 0, true},
        {"-- then a dash word", {"--", "-x"}, "", 0, true},
        {"port then --", {"4", "--"}, "", 3, false},
        {"--bogus", {"--bogus"}, "unknown option '--bogus'"},
        {"-x", {"-x"}, "unknown option '-x'"},
        {"-h", {"-h", "2"}, "unknown option '-h'"},
        {"--uart without its value", {"--uart"}, "option --uart needs a value"},
        {"--uart=serial", {"--uart=serial"}, "--uart takes direct or emulated, not 'serial'"},
        {"--uart serial", {"--uart", "serial"}, "--uart takes direct or emulated, not 'serial'"},
        {"--uart=", {"--uart="}, "--uart takes direct or emulated, not ''"},
        {"--line-link without its value", {"--line-link"}, "option --line-link needs a value"},
        {"--line-link=", {"--line-link="}, "--line-link needs a path"},
        {"--line-link without the emulated pty",
         {"--line-link", "/tmp/tarvix-line"},
         "--line-link needs --uart emulated with the pty line"},
        {"--line-link on the loopback",
         {"--uart=emulated", "--line=loopback", "--line-link=/tmp/l"},
         "--line-link needs --uart emulated with the pty line"},
        {"--uart-model of no such part",
         {"--uart=emulated", "--uart-model=16550"},
         "--uart-model takes 16450, 16550a or 16750, not '16550'"},
        {"--uart-model with the direct UART", {"--uart-model=16750"}, "--uart-model needs --uart emulated"},
        {"--line-flow of no such kind",
         {"--uart=emulated", "--line-flow=rts"},
         "--line-flow takes hold or none, not 'rts'"},
        {"--line-flow with the direct UART", {"--line-flow", "none"}, "--line-flow needs --uart emulated"},
        {"--line-rs485 without the device line",
         {"--uart=emulated", "--line-rs485"},
         "--line-rs485 needs --uart emulated with --line device"},
        {"--line-rs485 with the direct UART",
         {"--line-rs485=1,1"},
         "--line-rs485 needs --uart emulated with --line device"},
        {"--line-rs485 with one delay",
         {"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0", "--line-rs485=5"},
         "--line-rs485 takes the delays BEFORE,AFTER a send in ms (0 to 1000), not '5'"},
        {"--line-rs485 past a second",
         {"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0", "--line-rs485=1001,0"},
         "not '1001,0'"},
        {"--line-rs485 with a sign", {"--line-rs485=-1,0"}, "not '-1,0'"},
        {"--line-rs485 with three delays", {"--line-rs485=1,2,3"}, "not '1,2,3'"},
        {"--line-rs485 with an empty delay", {"--line-rs485=,2"}, "not ',2'"},
        {"--line-rs485=", {"--line-rs485="}, "not ''"},
        {"--allow-io without a base", {"--allow-io="}, "--allow-io takes hexadecimal bases such as 2f8"},
        {"--allow-io with a word", {"--allow-io", "3f8,com2"}, "not 'com2'"},
        {"--allow-io past the last port", {"--allow-io=fffc"}, "its eight ports run past 0xFFFF"},
        {"--allow-io on the emulated UART", {"--uart=emulated", "--allow-io=2e0"}, "--allow-io needs --uart direct"},
        {"--baud with a word", {"--baud", "fast"}, "--baud takes a rate such as 9600, not 'fast'"},
        {"--help with a value", {"--help=1"}, "unknown option '--help=1'"},
        {"long unknown option", {"--" + longX}, "unknown option '--xxxx"},
        {"long --uart value", {"--uart=" + longX}, "--uart takes direct or emulated, not 'xxx"},
        {"long CJK --uart value", {"--uart=" + longCjk}, "--uart takes direct or emulated, not '\u65E5"},
        {"bytes that are no UTF-8", {"--uart=\xFF\xC3(\xE6\x97"}, "not '\\xFF\\xC3(\\xE6\\x97'"},
        {"an overlong form and a surrogate", {"--line=\xC0\xAF\xED\xA0\x80"}, "not '\\xC0\\xAF\\xED\\xA0\\x80'"},
        {"a terminal's control sequence", {"--fault=\x1B[2J\\"}, "not '\\x1B[2J\\\\'"},
        {"an unknown option with a bad byte", {"--\xFF"}, "unknown option '--\\xFF'"},
        {"bad bytes past the cut", {"--uart=" + longX + "\xFF"}, "not 'xxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            try {
                ParseOptions(c.args);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                // Only a fragment is matched, so the full message may say more.
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                expectShortLine(e.what(), c.name);
            }
            continue;
        }
        Options options;
        ASSERT_NO_THROW(options = ParseOptions(c.args));
        std::string warning;
        // The port warning comes back through warning; the command-line note, if there is one,
        // lands in options.warnings.
        EXPECT_EQ(PortIndexFromArgument(options.port, warning), c.index);
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
        expectShortLine(warning, c.name);
        ASSERT_EQ(options.warnings.size(), c.note.empty() ? 0u : 1u);
        if (!c.note.empty()) {
            EXPECT_NE(options.warnings[0].find(c.note), std::string::npos) << options.warnings[0];
            expectShortLine(options.warnings[0], c.name);
        }

        restart();
        std::ostringstream err;
        // std::cerr is redirected around FormCreate to capture the start-up warning, and put back
        // before anything is asserted.
        std::streambuf* const old = std::cerr.rdbuf(err.rdbuf());
        form->FormCreate(options.port);
        std::cerr.rdbuf(old);
        EXPECT_EQ(form->ComboBoxComPort->currentIndex(), c.index);
        // The address field shows the standard base for the chosen index.
        EXPECT_EQ(form->EditIO->text().toStdString(), kStandardIo[c.index]);
        EXPECT_TRUE(comm->open);
        EXPECT_TRUE(report.shown.empty()) << (report.shown.empty() ? "" : report.shown[0]);
        // A port warning is printed once, after "tarvix: "; nothing is printed when there is none.
        EXPECT_EQ(err.str(), c.warns ? "tarvix: " + warning + "\n" : "");
    }
}

}  // namespace
}  // namespace tarvix::testing
