// view: the frame view's request panel: a Modbus request by its function and fields, checked as
// typed, the frame it makes, Send through the form, a pasted frame or a row read back into the
// fields, and the values of the selected answer.
#pragma once

#include "frame/register_values.h"
#include "frame/request_panel.h"
#include "view/frame_rows.h"
#include "view/values_table.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tarvix {

class ExchangeHost;
class FrameView;

class RequestPanel final : public QWidget {
public:
    // Gets the frame's hex pairs without the CRC, as the form's hex entry takes them; the form's
    // own TakeHex adds it. On the window's thread.
    using Send = std::function<void(const std::string& hex)>;
    using Dispatch = std::function<void(const std::function<void()>&)>;
    struct Settings {
        Send send;  // empty: the panel cannot send
        // Where a handler's failure goes (the form's one wrapper); empty: it is not caught here.
        Dispatch dispatch;
        ValueTypes types = DefaultValueTypes();
        // Where the Trend tab's poll runs; null: it polls by `send`.
        ExchangeHost* host = nullptr;
    };

    explicit RequestPanel(Settings settings, QWidget* parent = nullptr);

    // Fills the fields from the row (an answer: from its request) and shows the values of the
    // answer the row belongs to. The row shown last is not read again, so edits stay.
    void showRow(const FrameRowModel& rows, int row);
    // Fills the fields from a frame given at start (--request), `said` saying where it came from.
    void fillFrom(const std::vector<std::uint8_t>& frame, const QString& said);

    const Settings& settings() const { return settings_; }
    const RequestPanelModel& model() const { return model_; }
    const RequestPanelModel::State& state() const { return state_; }
    ValueTypes types() const;

    QLineEdit* pasteEdit() const { return paste_; }
    // What the last paste or row read into the fields, or which byte did not fit.
    QLabel* readLabel() const { return readSaid_; }
    QComboBox* functionBox() const { return function_; }
    const std::vector<QLineEdit*>& fieldEdits() const { return edits_; }
    // The refusal, naming the field; or the request as --request takes it.
    QLabel* checkLabel() const { return check_; }
    QLineEdit* frameEdit() const { return frame_; }
    QPushButton* sendButton() const { return send_; }
    QCheckBox* typeBox(ValueType type) const { return typeBoxes_[static_cast<std::size_t>(type)]; }
    QLabel* valuesLabel() const { return valuesSaid_; }
    QLabel* hintLabel() const { return hint_; }
    QTableView* valuesTable() const { return table_; }
    // The values' label, hint and table, in the panel until a view places them elsewhere.
    QWidget* valuesArea() const { return valuesArea_; }
    // Tab from the fields on to the values, wherever they are placed.
    void chainTabOrder();
    ValueTableModel& values() { return values_; }

private:
    void build();
    void run(const std::function<void()>& handler);
    void buildFields();
    void refresh();
    void pasted(const QString& text);
    void functionChosen();
    void sendClicked();
    void typesChanged();

    Settings settings_;
    RequestPanelModel model_;
    RequestPanelModel::State state_;
    ValueTableModel values_;
    std::optional<std::uint64_t> shownSerial_;

    QLineEdit* paste_ = nullptr;
    QLabel* readSaid_ = nullptr;
    QComboBox* function_ = nullptr;
    QFormLayout* fieldsLayout_ = nullptr;
    std::vector<QLineEdit*> edits_;
    QLabel* check_ = nullptr;
    QLineEdit* frame_ = nullptr;
    QPushButton* send_ = nullptr;
    std::vector<QCheckBox*> typeBoxes_;
    QLabel* hint_ = nullptr;
    QLabel* valuesSaid_ = nullptr;
    QTableView* table_ = nullptr;
    QWidget* valuesArea_ = nullptr;
};

// A request panel in its own tab of the view, filled from the row the user selects.
RequestPanel* AddRequestPanel(FrameView& view, RequestPanel::Settings settings);

}  // namespace tarvix
