/*
 * Tests TMSComm, the typed wrapper, by putting a RecordingDispatch under it. Each setter must
 * become exactly one property put with a fixed id and variant, and each getter one property get
 * whose answer has its type checked. A parameterised suite covers the puts; other tests cover
 * reads, type mismatches, the byte-to-wide conversion for Output and the text of EOleSysError. Two
 * tests swap the recorder for a real CommControl over FakeBackend to check round trips through the
 * control.
 */
#include "commctl/ms_comm.h"
#include "commctl/comm_control.h"
#include "fake_backend.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvix {
namespace {

// Full record of one Invoke, compared member by member through the defaulted ==, so the lcid and
// the argument order both count.
struct Call {
    std::int32_t dispid;
    std::uint32_t lcid;
    InvokeKind kind;
    std::vector<NamedArg> args;
    bool operator==(const Call&) const = default;
};

class RecordingDispatch final : public Dispatch {
public:
    RecordingDispatch(std::vector<Call>& calls, Variant answer) : calls_(calls), answer_(std::move(answer)) {}
    Variant Invoke(std::int32_t dispid, std::uint32_t lcid, InvokeKind kind,
                   const std::vector<NamedArg>& args) override {
        calls_.push_back({dispid, lcid, kind, args});
        // Only gets return the configured answer; puts and any other kind get an empty Variant.
        return kind == InvokeKind::PropertyGet ? answer_ : Variant{};
    }

private:
    std::vector<Call>& calls_;
    Variant answer_;
};

// Builds the exact call a setter is expected to make, in the one-named-argument form.
Call put(std::int32_t id, Variant value) {
    return {id, 0, InvokeKind::PropertyPut, {NamedArg{DISPID_PROPERTYPUT, std::move(value)}}};
}
Call get(std::int32_t id) { return {id, 0, InvokeKind::PropertyGet, {}}; }

struct PutCase {
    const char* name;
    std::function<void(TMSComm&)> action;
    Call expected;
};

class TMSCommPut : public testing::TestWithParam<PutCase> {};

TEST_P(TMSCommPut, ReachesTheControlAsOneNamedPropertyPut) {
    std::vector<Call> calls;
    TMSComm comm(std::make_unique<RecordingDispatch>(calls, Variant{}));
    GetParam().action(comm);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, TMSCommPut,
    testing::Values(PutCase{"PortOpenTrue", [](TMSComm& c) { c.SetPortOpen(true); }, put(20, {VT_BOOL, -1, {}})},
                    PutCase{"PortOpenFalse", [](TMSComm& c) { c.SetPortOpen(false); }, put(20, {VT_BOOL, 0, {}})},
                    PutCase{"CommPort", [](TMSComm& c) { c.SetCommPort(3); }, put(4, {VT_I2, 3, {}})},
                    PutCase{"RThreshold", [](TMSComm& c) { c.SetRThreshold(1); }, put(21, {VT_I2, 1, {}})},
                    PutCase{"SThreshold", [](TMSComm& c) { c.SetSThreshold(1); }, put(24, {VT_I2, 1, {}})},
                    PutCase{"Output", [](TMSComm& c) { c.SetOutput("Kissa"); }, put(25, {VT_BSTR, 0, u"Kissa"})},
                    PutCase{"EmptyOutput", [](TMSComm& c) { c.SetOutput(""); }, put(25, {VT_BSTR, 0, u""})},
                    PutCase{"OutputWidenedFrom1252", [](TMSComm& c) { c.SetOutput("\x88\x80\x81\xe4"); },
                            put(25, {VT_BSTR, 0, u"\u02c6\u20ac\u0081\u00e4"})}),
    [](const auto& row) { return row.param.name; });

TEST(TMSComm, PortOpenReadIsAGetOfId20AndTrueWhenNonZero) {
    std::vector<Call> calls;
    TMSComm comm(std::make_unique<RecordingDispatch>(calls, Variant::Bool(true)));
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_EQ(calls, std::vector<Call>{get(20)});

    // Reuses the same vector, so later calls append to it and are not checked again.
    TMSComm closed(std::make_unique<RecordingDispatch>(calls, Variant::Bool(false)));
    EXPECT_FALSE(closed.PortOpen());
}

TEST(TMSComm, SThresholdReadIsAGetOfId24) {
    std::vector<Call> calls;
    TMSComm comm(std::make_unique<RecordingDispatch>(calls, Variant::I2(7)));
    EXPECT_EQ(comm.SThreshold(), 7);
    EXPECT_EQ(calls, std::vector<Call>{get(24)});
}

// A typed read refuses an answer of the wrong variant type with a type mismatch whose message
// names the property id and both type numbers.
TEST(TMSComm, AnswerOfAnotherVariantTypeIsAnErrorNotACast) {
    std::vector<Call> calls;
    TMSComm comm(std::make_unique<RecordingDispatch>(calls, Variant::I2(1)));
    try {
        comm.PortOpen();
        FAIL() << "an I2 answer to PortOpen was accepted";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.status(), DISP_E_TYPEMISMATCH);
        EXPECT_STREQ(e.what(), "The comm control answered property 20 with variant type 2, expected 11");
    }
    TMSComm bstr(std::make_unique<RecordingDispatch>(calls, Variant::Bstr(u"1")));
    EXPECT_THROW(bstr.SThreshold(), EOleSysError);
}

TEST(TMSComm, EveryByteWidensToIts1252CharacterAndNarrowsBack) {
    // Windows' own 1252 table for 0x80..0x9F; unassigned bytes pass through.
    const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                               0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                               0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    // Bytes 1 through 255; byte zero is left out of the string.
    ByteText all;
    for (int b = 1; b <= 255; ++b) all.push_back(static_cast<char>(b));

    std::vector<Call> calls;
    TMSComm recorded(std::make_unique<RecordingDispatch>(calls, Variant{}));
    recorded.SetOutput(all);
    const std::u16string& wide = calls.at(0).args.at(0).value.bstr;
    ASSERT_EQ(wide.size(), 255u);
    for (int b = 1; b <= 255; ++b) {
        // Bytes outside 0x80..0x9F keep their value; inside, b - 0x80 indexes the table, e.g. byte
        // 0x88 picks high[8].
        const char16_t expected = b >= 0x80 && b <= 0x9F ? high[b - 0x80] : static_cast<char16_t>(b);
        EXPECT_EQ(wide[b - 1], expected) << "byte " << b;
    }

    // Through the control the line gets the very bytes back.
    test::BackendLog log;
    TMSComm comm(std::make_unique<CommControl>(std::make_unique<test::FakeBackend>(log)));
    comm.SetPortOpen(true);
    comm.SetOutput(all);
    // The control narrows back through the same table, so the line receives the original 255
    // bytes.
    EXPECT_EQ(log.written, all);
}

TEST(TMSComm, SThresholdReadsBackWhatWasWrittenOnTheControl) {
    test::BackendLog log;
    TMSComm comm(std::make_unique<CommControl>(std::make_unique<test::FakeBackend>(log)));
    // A fresh control reads 0, and each later read returns the last value put.
    EXPECT_EQ(comm.SThreshold(), 0);
    comm.SetSThreshold(1);
    EXPECT_EQ(comm.SThreshold(), 1);
    comm.SetSThreshold(0);
    EXPECT_EQ(comm.SThreshold(), 0);
}

TEST(EOleSysError, MessageIsTheSystemTextElseTheStatusInHex) {
    // Without a description the text is "OLE error" and the status as eight zero-padded hex
    // digits, e.g. 0x1f becomes 0000001f.
    EXPECT_STREQ(EOleSysError(static_cast<std::int32_t>(0x80004005u)).what(), "OLE error 80004005");
    EXPECT_STREQ(EOleSysError(0x1f).what(), "OLE error 0000001f");
    const EOleSysError described(DISP_E_MEMBERNOTFOUND, "Member not found");
    EXPECT_STREQ(described.what(), "Member not found");
    EXPECT_EQ(described.status(), static_cast<std::int32_t>(0x80020003u));
}

}  // namespace
}  // namespace tarvix
