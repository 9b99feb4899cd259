/*
 * Pairs a frame row with the read request or answer near it, then lays that answer out as a table.
 * `show` stores the answer and its types and calls `rebuild`, which fixes the columns, the order
 * headers and the rows in one pass. Every later `data` and `headerData` call only reads those
 * vectors. Register answers go through `registerCell`, one row per single register or per wider
 * value. Coil and input answers go through `bitCell`, kBitsPerRow bits to a row, with no rows
 * stored.
 */
#include "view/values_table.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>

namespace tarvix {
namespace {

// No Modbus RTU frame is longer; a longer row (a flood's) is read as no request or answer.
constexpr std::size_t kMostModbusFrame = 256;
// The number of order columns; each wider type's `OrdersOf` list is indexed at places 0 to 3.
constexpr int kOrders = 4;

const char* const kUnlikelyTip =
    "Unlikely, a hint: this order reads a float that is not a normal number, or outside 1e-6 to 1e9 in magnitude "
    "where another order reads one inside";

// Only a Frame row with between 1 and 256 bytes counts, so turnaround rows and empty or oversized
// rows never reach `ReadAnswerData`.
bool IsModbusFrame(const FrameRow& r) {
    return r.kind == FrameRow::Kind::Frame && !r.frame.bytes.empty() && r.frame.bytes.size() <= kMostModbusFrame;
}

// Gives "5" for a single address and "5-8" for a span.
QString Addresses(std::uint32_t first, std::uint32_t last) {
    return first == last ? QString::number(first) : QStringLiteral("%1-%2").arg(first).arg(last);
}

QString Text(const std::string& s) { return QString::fromStdString(s); }
// The view's data is not null-terminated, so its size is passed explicitly.
QString Text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::optional<RowAnswer> FindRowAnswer(const FrameRowModel& rows, int row) {
    const int size = static_cast<int>(rows.size());
    if (row < 0 || row >= size) return std::nullopt;
    // A turnaround row stands for its exchange, so the search starts from the first row of that
    // exchange.
    if (rows.at(row).kind == FrameRow::Kind::Turnaround) row = rows.exchangeRows(row).first;
    if (!IsModbusFrame(rows.at(row))) return std::nullopt;
    // Both rows must be plausible frames; `ReadAnswerData` alone decides whether the second
    // answers the first.
    const auto read = [&](int request, int answer) -> std::optional<RowAnswer> {
        if (!IsModbusFrame(rows.at(request)) || !IsModbusFrame(rows.at(answer))) return std::nullopt;
        auto data = ReadAnswerData(rows.at(request).frame.bytes, rows.at(answer).frame.bytes);
        if (!data) return std::nullopt;
        return RowAnswer{request, answer, std::move(*data)};
    };
    const int reach = FrameRowModel::kMostExchangeRows;
    // Earlier rows are searched nearest first, so the closest matching request wins before any
    // later answer is tried.
    for (int r = row - 1; r >= std::max(0, row - reach); --r)
        if (auto found = read(r, row)) return found;
    for (int a = row + 1; a < std::min(size, row + reach); ++a)
        if (auto found = read(row, a)) return found;
    return std::nullopt;
}

void ValueTableModel::show(std::optional<AnswerData> data, ValueTypes types) {
    // A full reset makes attached views re-query the row count, column count and headers, which
    // all change here.
    beginResetModel();
    data_ = std::move(data);
    types_ = std::move(types);
    rebuild();
    endResetModel();
}

void ValueTableModel::rebuild() {
    columns_.clear();
    rows_.clear();
    orderHeaders_.clear();
    if (!data_) return;
    // Coil and input answers get an address column plus 8 bit columns; rows_ stays empty and
    // rowCount derives the rows from the bit count.
    if (data_->kind != AnswerData::Kind::Registers) {
        columns_.push_back({Column::Addresses});
        for (int i = 0; i < kBitsPerRow; ++i) columns_.push_back({Column::Bit, i});
        return;
    }
    // With types {Uint16, Float32, Uint64}: narrow is true, widths becomes {2, 4} and floats is
    // true. That gives Registers, Type, Value, four Order columns and a Hint column.
    bool narrow = false, floats = false;
    std::vector<std::size_t> widths;  // of the wider types asked, each once
    for (const ValueType t : types_) {
        const std::size_t n = RegistersOf(t);
        narrow = narrow || n == 1;
        floats = floats || t == ValueType::Float32 || t == ValueType::Float64;
        if (n > 1 && std::find(widths.begin(), widths.end(), n) == widths.end()) widths.push_back(n);
    }
    // Sorted so each order header names the 32-bit order before the 64-bit one.
    std::sort(widths.begin(), widths.end());
    columns_.push_back({Column::Registers});
    columns_.push_back({Column::Type});
    if (narrow) columns_.push_back({Column::Value});
    if (!widths.empty()) {
        // The 32- and 64-bit orders in one column where both are shown: ABCD is ABCDEFGH's kin.
        for (int i = 0; i < kOrders; ++i) {
            QString header;
            for (const std::size_t n : widths) {
                // Only the order names are taken from these types, so any type of the same width
                // shares the column.
                const ValueType t = n == 2 ? ValueType::Uint32 : ValueType::Uint64;
                header += (header.isEmpty() ? QString() : QStringLiteral(" / ")) + Text(OrdersOf(t)[i]);
            }
            orderHeaders_.push_back(header);
            columns_.push_back({Column::Order, i});
        }
    }
    if (floats) columns_.push_back({Column::Hint});
    for (ValueGroup& g : GroupRegisterValues(*data_, types_)) {
        // An empty group is skipped because `registerCell` reads `values[0]` of every row.
        if (g.values.empty()) continue;
        // A first value with no order marks single-register values: each becomes its own row,
        // never marked unlikely. Otherwise all orders of one wider value share a row.
        if (g.values[0].order.empty()) {
            for (const RegisterValue& v : g.values) rows_.push_back({g.first, g.last, v.type, {v}, {false}});
        } else {
            const ValueType t = g.values[0].type;
            std::vector<bool> hint = UnlikelyOrders(g.values);
            rows_.push_back({g.first, g.last, t, std::move(g.values), std::move(hint)});
        }
    }
}

std::string ValueTableModel::summary() const {
    if (!data_) return "";
    const bool bits = data_->kind != AnswerData::Kind::Registers;
    const std::size_t n = bits ? data_->bits.size() : data_->registers.size();
    // For example, 16 coils read from address 19 give "16 coils from 19"; one register gives the
    // singular "register".
    const char* unit = data_->kind == AnswerData::Kind::Coils    ? (n == 1 ? "coil" : "coils")
                       : data_->kind == AnswerData::Kind::Inputs ? (n == 1 ? "input" : "inputs")
                                                                 : (n == 1 ? "register" : "registers");
    return std::to_string(n) + " " + unit + " from " + std::to_string(data_->first);
}

int ValueTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !data_) return 0;
    if (data_->kind == AnswerData::Kind::Registers) return static_cast<int>(rows_.size());
    // Rounds up: 19 bits make (19 + 7) / 8 = 3 rows, the last partly empty.
    return static_cast<int>((data_->bits.size() + kBitsPerRow - 1) / kBitsPerRow);
}

int ValueTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ValueTableModel::data(const QModelIndex& index, int role) const {
    // An out-of-range index yields an empty QVariant rather than reading past columns_ or rows_.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const ColumnOf& c = columns_[static_cast<std::size_t>(index.column())];
    if (data_->kind != AnswerData::Kind::Registers) return bitCell(index.row(), c, role);
    return registerCell(rows_[static_cast<std::size_t>(index.row())], c, role);
}

QVariant ValueTableModel::registerCell(const Row& row, const ColumnOf& c, int role) const {
    // A wide row shows in the Order columns at place c.at, a narrow row in the Value column. Any
    // other pairing leaves `value` null and the cell blank.
    const bool wide = !row.values[0].order.empty();
    const RegisterValue* value = nullptr;
    bool unlikely = false;
    if (c.kind == Column::Value && !wide) value = &row.values[0];
    // A row may carry fewer orders than there are columns, so places beyond its values stay blank.
    if (c.kind == Column::Order && wide && c.at < static_cast<int>(row.values.size())) {
        value = &row.values[static_cast<std::size_t>(c.at)];
        unlikely = row.unlikely[static_cast<std::size_t>(c.at)];
    }
    switch (role) {
        case Qt::DisplayRole:
            switch (c.kind) {
                case Column::Registers: return Addresses(row.first, row.last);
                case Column::Type: return Text(ValueTypeName(row.type));
                case Column::Hint: {
                    QString orders;
                    for (std::size_t i = 0; i < row.values.size(); ++i)
                        if (row.unlikely[i])
                            orders += (orders.isEmpty() ? QString() : QStringLiteral(", ")) + Text(row.values[i].order);
                    return orders.isEmpty() ? QString() : QStringLiteral("unlikely: ") + orders;
                }
                default: return value ? Text(RegisterValueText(*value)) : QString();
            }
        // Only value cells get spoken text; the address, type and hint cells fall back to their
        // display text.
        case Qt::AccessibleTextRole: {
            // A cell said alone still tells what it is: "float32 CDAB of registers 16-17: 2.05351e-29".
            if (!value) return {};  // as shown
            QString said = Text(ValueTypeName(row.type));
            if (wide) said += QLatin1Char(' ') + Text(value->order);
            said += (row.first == row.last ? QStringLiteral(" of register ") : QStringLiteral(" of registers ")) +
                    Addresses(row.first, row.last) + QStringLiteral(": ") + Text(RegisterValueText(*value));
            if (unlikely) said += QStringLiteral(", unlikely (a hint)");
            return said;
        }
        case Qt::ToolTipRole:
            if (unlikely) return QString::fromUtf8(kUnlikelyTip);
            if (c.kind == Column::Hint) return QStringLiteral("A hint, no verdict: the orders marked unlikely");
            return {};
        case Qt::ForegroundRole:
            // Unlikely cells are drawn grey and italic, alongside their tooltip.
            if (unlikely) return QBrush(QColor(0x80, 0x80, 0x80));
            return {};
        case Qt::FontRole:
            if (unlikely) {
                QFont f;
                f.setItalic(true);
                return f;
            }
            return {};
        case Qt::TextAlignmentRole:
            if (value) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default: return {};
    }
}

// Row r covers bits r*8 to r*8+7. With 19 bits and row 2: first = 16 and last = min(24, 19) - 1 =
// 18, so the address cell spans first+16 to first+18.
QVariant ValueTableModel::bitCell(int row, const ColumnOf& c, int role) const {
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    const std::size_t first = static_cast<std::size_t>(row) * kBitsPerRow;
    const std::size_t count = data_->bits.size();
    if (c.kind == Column::Addresses) {
        const std::size_t last = std::min(first + kBitsPerRow, count) - 1;
        return Addresses(data_->first + static_cast<std::uint32_t>(first),
                         data_->first + static_cast<std::uint32_t>(last));
    }
    const std::size_t at = first + static_cast<std::size_t>(c.at);
    // Bit columns past the last bit of a partial row are blank.
    if (at >= count) return QString();
    const QString bit = data_->bits[at] ? QStringLiteral("1") : QStringLiteral("0");
    if (role == Qt::DisplayRole) return bit;
    const QString unit = data_->kind == AnswerData::Kind::Coils ? QStringLiteral("coil ") : QStringLiteral("input ");
    // Reads, for example, "coil 21: 1".
    return unit + QString::number(data_->first + at) + QStringLiteral(": ") + bit;
}

QVariant ValueTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal display headers are given, so rows carry no header text.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
    const ColumnOf& c = columns_[static_cast<std::size_t>(section)];
    switch (c.kind) {
        case Column::Registers: return QStringLiteral("Registers");
        case Column::Type: return QStringLiteral("Type");
        case Column::Value: return QStringLiteral("Value");
        // `orderHeaders_` was filled in the same loop that added the Order columns, so c.at always
        // indexes it.
        case Column::Order: return orderHeaders_[static_cast<std::size_t>(c.at)];
        case Column::Hint: return QStringLiteral("Hint, no verdict");
        case Column::Addresses:
            return data_->kind == AnswerData::Kind::Coils ? QStringLiteral("Coils") : QStringLiteral("Inputs");
        case Column::Bit: return QStringLiteral("+%1").arg(c.at);
    }
    return {};
}

}  // namespace tarvix
