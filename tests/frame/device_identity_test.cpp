/*
 * Checks how device identification answers and report server id answers are read from their field
 * bytes, and the text each becomes. The field bytes start after the station and function, so an
 * identification starts at its 0x0E type byte. Join and Object build these fields: a header, then
 * each object as id, one length byte and value. The last test sends whole frames with their CRC
 * through ReadModbusRtu and expects these readings inside the frame's text.
 */
#include "frame/device_identity.h"

#include "frame/crc.h"
#include "frame/modbus_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the parts in the order given.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One identification object: its id, the value's length in one byte, then the value's bytes.
Bytes Object(std::uint8_t id, const std::string& value) {
    Bytes out;
    out.reserve(2 + value.size());
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    for (const char c : value) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

TEST(DeviceIdentification, BasicObjectsByName) {
    // Header: type 0x0E, read code 1, conformity 0x01, more-follows 0x00, next object 0x00 and an
    // object count of 3, matching the three objects joined after it.
    const Bytes fields =
        Join({{0x0E, 0x01, 0x01, 0x00, 0x00, 0x03}, Object(0x00, "ACME"), Object(0x01, "X1"), Object(0x02, "1.0")});
    const auto id = ReadDeviceIdentification(fields);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->category, 1);
    EXPECT_EQ(id->vendorName(), "ACME");
    EXPECT_EQ(id->productCode(), "X1");
    EXPECT_EQ(id->revision(), "1.0");
    // An object the answer does not carry reads as nullopt, not as an empty string.
    EXPECT_EQ(id->vendorUrl(), std::nullopt);
    EXPECT_FALSE(id->moreFollows);
    EXPECT_EQ(DeviceIdentificationText(*id),
              "basic, conformity basic, 3 objects: vendor name \"ACME\", product code \"X1\", revision \"1.0\"");
}

TEST(DeviceIdentification, RegularObjectsMoreToFollowAndPrivateOnes) {
    // Conformity 0x82 reads as regular with single objects, and more-follows 0xFF with next object
    // 5 becomes moreFollows true and nextObject 5.
    const Bytes regular = Join({{0x0E, 0x02, 0x82, 0xFF, 0x05, 0x03},
                                Object(0x03, "http://acme.example/"),
                                Object(0x04, "Pump"),
                                Object(0x06, "a\"b\\")});
    const auto id = ReadDeviceIdentification(regular);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->vendorUrl(), "http://acme.example/");
    EXPECT_EQ(id->productName(), "Pump");
    EXPECT_EQ(id->userApplicationName(), "a\"b\\");
    EXPECT_TRUE(id->moreFollows);
    EXPECT_EQ(id->nextObject, 5);
    // In the text, quotes and backslashes inside a value are escaped with a backslash, and
    // more-follows is shown as the object to continue from.
    EXPECT_EQ(DeviceIdentificationText(*id),
              "regular, conformity regular with single objects, 3 objects: vendor url \"http://acme.example/\", "
              "product name \"Pump\", user application name \"a\\\"b\\\\\", more from object 5");

    // Object 0x80 is shown as private with its length and hex bytes, and object 0x07 as reserved
    // and quoted, even when empty.
    const auto one = ReadDeviceIdentification(
        Join({{0x0E, 0x04, 0x83, 0x00, 0x00, 0x02}, Object(0x80, "\x01\xFF"), Object(0x07, "")}));
    ASSERT_TRUE(one);
    EXPECT_EQ(DeviceIdentificationText(*one),
              "individual, conformity extended with single objects, 2 objects: private object 80 2 bytes: 01 FF, "
              "reserved object 07 \"\"");
    // An unknown read code and conformity are shown as raw numbers, and an answer with zero
    // objects still reads.
    EXPECT_EQ(DeviceIdentificationText(*ReadDeviceIdentification(Bytes{0x0E, 0x09, 0x05, 0x00, 0x00, 0x00})),
              "code 9, conformity 05, 0 objects");
}

TEST(DeviceIdentification, WhatDoesNotFitIsNone) {
    const Bytes good = Join({{0x0E, 0x01, 0x01, 0x00, 0x00, 0x01}, Object(0x00, "AB")});
    ASSERT_TRUE(ReadDeviceIdentification(good));
    Bytes mei = good;
    // Any header type other than 0x0E.
    mei[0] = 0x0D;
    Bytes longer = good;
    // A byte after the last object is refused, not ignored.
    longer.push_back(0x00);
    Bytes counted = good;
    counted[5] = 2;  // one object more than there is
    // Also a last object cut one byte short and a header of only two bytes.
    for (const Bytes& bad : {mei, longer, counted, Bytes(good.begin(), good.end() - 1), Bytes{0x0E, 0x01}})
        EXPECT_FALSE(ReadDeviceIdentification(bad)) << bad.size();
}

TEST(ServerIdReport, IdRunIndicatorAndTheDevicesOwnData) {
    // The test expects a server id and run indicator only when the second data byte is 00 or FF.
    // Otherwise the data are shown whole, quoted when they are text and as hex bytes when they are
    // not, together with the note.
    struct Case {
        Bytes fields;  // the byte count first
        std::string text;
        std::optional<std::uint8_t> serverId;
        std::optional<bool> running;
    };
    const Case cases[] = {
        // As libmodbus answers.
        {{0x0A, 0xB4, 0xFF, 'L', 'M', 'B', '3', '.', '1', '.', '6'},
         "server id B4, run indicator on, additional data \"LMB3.1.6\"",
         0xB4,
         true},
        {{0x02, 0x11, 0x00}, "server id 11, run indicator off", 0x11, false},
        {{0x04, 0x11, 0xFF, 0x00, 0x7F}, "server id 11, run indicator on, additional data 2 bytes: 00 7F", 0x11, true},
        {{0x03, 0x01, 0x02, 0x03},
         "3 bytes: 01 02 03 (no run indicator 00 or FF after a one-byte server id)",
         std::nullopt,
         std::nullopt},
        {{0x00}, "0 bytes (no run indicator 00 or FF after a one-byte server id)", std::nullopt, std::nullopt},
        // As pymodbus answers: its name, then the run indicator.
        {{0x06, 'P', 'M', '-', '1', '7', 0xFF},
         "data \"PM-17\", run indicator on last (no run indicator 00 or FF after a one-byte server id)",
         std::nullopt,
         std::nullopt},
        {{0x03, 'P', 'M', '1'},
         "data \"PM1\" (no run indicator 00 or FF after a one-byte server id)",
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = ReadServerIdReport(c.fields);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(ServerIdReportText(*r), c.text);
        EXPECT_EQ(r->serverId, c.serverId);
        EXPECT_EQ(r->running, c.running);
        // Whichever shape was found, data always holds every byte after the byte count.
        EXPECT_EQ(r->data, Bytes(c.fields.begin() + 1, c.fields.end()));
    }
    // A byte count larger than the bytes present gives no report, and so does empty input.
    EXPECT_FALSE(ReadServerIdReport(Bytes{0x03, 0x01, 0x02}));
    EXPECT_FALSE(ReadServerIdReport(Bytes{}));
}

TEST(ServerIdReport, TheReadingShowsTheFields) {
    // Station 17, function 0x2B, type 0x0E, read code 2 for regular objects, starting object 3.
    Bytes request = {0x11, 0x2B, 0x0E, 0x02, 0x03};
    Bytes answer = {0x11, 0x11, 0x03, 0x41, 0xFF, 0x42};
    Bytes device = Join({{0x11, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01}, Object(0x00, "ACME")});
    // Each frame gets its CRC low byte first, since ReadModbusRtu reads only frames whose CRC
    // fits.
    for (Bytes* f : {&request, &answer, &device}) {
        const std::uint16_t crc = Crc16(f->data(), static_cast<std::int32_t>(f->size()));
        f->push_back(crc & 0xFF);
        f->push_back(crc >> 8);
    }
    EXPECT_EQ(ReadModbusRtu(request, FrameDirection::Out),
              "station 17, encapsulated interface, read device identification, regular, object 3");
    // Byte count 3, then server id 0x41, run indicator FF and the one extra byte 'B'.
    EXPECT_EQ(ReadModbusRtu(answer, FrameDirection::In),
              "station 17, report server id, server id 41, run indicator on, additional data \"B\"");
    EXPECT_EQ(ReadModbusRtu(device, FrameDirection::In),
              "station 17, encapsulated interface, read device identification, basic, conformity basic, 1 object: "
              "vendor name \"ACME\"");
}

}  // namespace
}  // namespace tarvix
