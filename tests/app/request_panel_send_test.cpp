// The frame view's request panel sends through the form as --request does: the same bytes into
// the send buffer and onto the UART, over recording fakes.
#include "app/form_send.h"
#include "app/options.h"
#include "frame/modbus_request.h"
#include "tests/app/form_fixture.h"
#include "view/request_panel.h"

#include <QComboBox>
#include <QPushButton>

#include <sstream>

namespace tarvix::testing {
namespace {

class RequestPanelSendTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        form->FormCreate(std::nullopt);
    }
    std::vector<std::uint8_t> frame() const {
        return {form->SendBuffer.begin() + 1, form->SendBuffer.begin() + 1 + form->SendCount};
    }
    std::vector<std::uint8_t> thrWrites() const {
        std::vector<std::uint8_t> bytes;
        for (const auto& a : io.writes())
            if (a.port == 0x3F8) bytes.push_back(a.value);
        return bytes;
    }
};

// The words typed as a user would: the function from the list, one word a field, the rest in the last.
void Type(RequestPanel& panel, const std::string& request) {
    std::istringstream in(request);
    std::string function, word;
    in >> function;
    panel.functionBox()->setCurrentText(QString::fromStdString(function));
    const auto& edits = panel.fieldEdits();
    for (QLineEdit* e : edits) e->clear();
    for (std::size_t i = 0; in >> word; i = std::min(i + 1, edits.size() - 1)) {
        if (!edits[i]->text().isEmpty()) QTest::keyClick(edits[i], Qt::Key_Space);
        QTest::keyClicks(edits[i], QString::fromStdString(word));
    }
}

TEST_F(RequestPanelSendTest, TheSameFrameAsTheRequestOptionGoesOutThroughTakeHexAndSend) {
    RequestPanel panel({[this](const std::string& hex) { TakeHexAndSend(*form, hex); }, {}, DefaultValueTypes()});
    for (const char* request : {"read-holding 17 0 10", "write-multiple 1 3 1 -1 0x10", "write-coils 1 19 1011001110",
                                "read-id 5 regular", "diagnostics 1 0 0xA537", "raw 1 65 00 13"}) {
        const Options o = ParseOptions({"--request", request});
        ASSERT_TRUE(o.send) << request;
        io.log.clear();
        TakeHexAndSend(*form, *o.send);
        const std::vector<std::uint8_t> expected = frame();
        const std::vector<std::uint8_t> wire = thrWrites();
        ASSERT_EQ(wire, expected) << request;

        form->EditHex->clear();
        form->ButtonHex->click();  // the buffer holds the empty entry's CRC alone until the panel sends
        io.log.clear();
        Type(panel, request);
        ASSERT_TRUE(panel.sendButton()->isEnabled()) << request << ": " << panel.checkLabel()->text().toStdString();
        EXPECT_EQ(panel.frameEdit()->text().toStdString(), HexPairs(expected)) << request;
        panel.sendButton()->click();
        EXPECT_EQ(frame(), expected) << request;
        EXPECT_EQ(thrWrites(), expected) << request;
        EXPECT_EQ(form->EditHex->text().toStdString(), *o.send) << "the form shows what went out";
    }
    EXPECT_TRUE(report.shown.empty());
}

}  // namespace
}  // namespace tarvix::testing
