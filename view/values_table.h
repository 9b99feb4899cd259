// view: the values of a read answer for the request panel: registers as the chosen types, one
// column per byte order with the unlikely orders marked as a hint, coils and inputs as bits by address.
#pragma once

#include "frame/register_values.h"
#include "view/frame_rows.h"

#include <QAbstractTableModel>

#include <optional>
#include <string>
#include <vector>

namespace tarvix {

// A request row and the row of its answer, and what the answer holds.
struct RowAnswer {
    int request = -1, answer = -1;
    AnswerData data;
};
// The answer a row belongs to: the row itself read with a request shortly before it, else the
// row (a turnaround row: its Send) as the request of an answer shortly after it.
std::optional<RowAnswer> FindRowAnswer(const FrameRowModel& rows, int row);

class ValueTableModel final : public QAbstractTableModel {
public:
    static constexpr int kBitsPerRow = 8;

    explicit ValueTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Nothing: no answer's values to show.
    void show(std::optional<AnswerData> data, ValueTypes types);
    void setTypes(ValueTypes types) { show(std::move(data_), std::move(types)); }
    const std::optional<AnswerData>& answer() const { return data_; }
    const ValueTypes& types() const { return types_; }
    // What the table holds, in a line: "10 registers from 0", "16 coils from 19".
    std::string summary() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    enum class Column { Registers, Type, Value, Order, Hint, Addresses, Bit };
    struct ColumnOf {
        Column kind;
        int at = 0;  // the order's or bit's place
    };
    // One register's 16-bit type, or one wider type on a pair or quadruple in each of its orders.
    struct Row {
        std::uint32_t first, last;
        ValueType type;
        std::vector<RegisterValue> values;
        std::vector<bool> unlikely;  // by place in values
    };
    void rebuild();
    QVariant registerCell(const Row& row, const ColumnOf& column, int role) const;
    QVariant bitCell(int row, const ColumnOf& column, int role) const;

    std::optional<AnswerData> data_;
    ValueTypes types_ = DefaultValueTypes();
    std::vector<ColumnOf> columns_;
    std::vector<Row> rows_;
    std::vector<QString> orderHeaders_;
};

}  // namespace tarvix
