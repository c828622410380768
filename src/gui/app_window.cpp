/*
 * Expands the member table into list models and callbacks, and converts record fields to and from
 * QVariant. A view's read goes through RowListModel::data() to the store's value(), which converts
 * just the cell asked for; an edit goes through setData() to write(), and a signal follows only if
 * the cell changed. Whole lists set by the controller end in replace(), which swaps the store
 * between the matching begin and end calls when rows are reset, inserted or removed. Once
 * tear_down() has set gone_, list setters, list getters and callbacks return early.
 */
#include "gui/app_window.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace korvendal::gui {

namespace {

// A record field of a further type needs both a to_variant() and a from_variant() overload;
// write_cell() does not compile without the second.
QVariant to_variant(const std::string& v) {
  return QString::fromStdString(v);
}
QVariant to_variant(bool v) {
  return v;
}

// A cell takes a value only of its own type or one that converts to it.
bool from_variant(const QVariant& v, std::string& out) {
  if (!v.canConvert<QString>()) return false;
  out = v.toString().toStdString();
  return true;
}
bool from_variant(const QVariant& v, bool& out) {
  if (!v.canConvert<bool>()) return false;
  out = v.toBool();
  return true;
}

template <typename T>
RowStore::Write write_cell(T& cell, const QVariant& value) {
  T next{};
  if (!from_variant(value, next)) return RowStore::Write::Refused;
  if (next == cell) return RowStore::Write::Same;
  cell = std::move(next);
  return RowStore::Write::Changed;
}

#define KV_FIELD_NAME(T, F) QByteArrayLiteral(#F),
// Field numbers follow the order of the record's table. For field 1 the first test compares 1 with
// 0 and moves i to 1, then the second matches and returns the second member. fields_of() lists the
// names in the same order, which ties a number to its name.
#define KV_FIELD_READ(T, F) \
  if (field == i++) return to_variant(row.F);
#define KV_FIELD_WRITE(T, F) \
  if (field == i++) return write_cell(row.F, value);
#define KV_ROW_CONVERSIONS(R)                                                              \
  [[maybe_unused]] QList<QByteArray> fields_of(const R*) {                                 \
    return {KV_ROW_FIELDS_##R(KV_FIELD_NAME)};                                             \
  }                                                                                        \
  [[maybe_unused]] QVariant field_value(const R& row, int field) {                         \
    int i = 0;                                                                             \
    KV_ROW_FIELDS_##R(KV_FIELD_READ) return {};                                            \
  }                                                                                        \
  [[maybe_unused]] RowStore::Write write_field(R& row, int field, const QVariant& value) { \
    int i = 0;                                                                             \
    KV_ROW_FIELDS_##R(KV_FIELD_WRITE) return RowStore::Write::Refused;                     \
  }
KV_ROW_RECORDS(KV_ROW_CONVERSIONS)
#undef KV_ROW_CONVERSIONS
#undef KV_FIELD_NAME
#undef KV_FIELD_READ
#undef KV_FIELD_WRITE

template <typename R>
class RecordRows final : public RowStore {
 public:
  explicit RecordRows(std::vector<R> rows = {}) : rows_(std::move(rows)) {}
  int size() const override { return static_cast<int>(rows_.size()); }
  QVariant value(int row, int field) const override {
    return field_value(rows_[static_cast<std::size_t>(row)], field);
  }
  Write write(int row, int field, const QVariant& value) override {
    return write_field(rows_[static_cast<std::size_t>(row)], field, value);
  }
  bool same_row(int row, const RowStore& other, int other_row) const override {
    // Two stores of the same kind compare their structs directly, without making a QVariant;
    // another kind is compared cell by cell.
    if (const auto* same_kind = dynamic_cast<const RecordRows*>(&other))
      return rows_[static_cast<std::size_t>(row)] ==
             same_kind->rows_[static_cast<std::size_t>(other_row)];
    return same_values(*this, row, other, other_row,
                       static_cast<int>(fields_of(static_cast<const R*>(nullptr)).size()));
  }
  const std::vector<R>& rows() const { return rows_; }

 private:
  std::vector<R> rows_;
};

// The rows of any store of record type R.
template <typename R>
std::vector<R> rows_of(const RowStore& store) {
  if (const auto* records = dynamic_cast<const RecordRows<R>*>(&store)) return records->rows();
  const int fields = static_cast<int>(fields_of(static_cast<const R*>(nullptr)).size());
  // Rows start with default members, so a cell whose value write_field() refuses keeps its
  // default.
  std::vector<R> rows(static_cast<std::size_t>(store.size()));
  for (int row = 0; row < store.size(); ++row)
    for (int field = 0; field < fields; ++field)
      (void)write_field(rows[static_cast<std::size_t>(row)], field, store.value(row, field));
  return rows;
}

}  // namespace

#define KV_ROW_FIELD_VALUE_DEFINE(R)                  \
  QVariant row_field_value(const R& row, int field) { \
    return field_value(row, field);                   \
  }
KV_ROW_RECORDS(KV_ROW_FIELD_VALUE_DEFINE)
#undef KV_ROW_FIELD_VALUE_DEFINE

bool same_values(const RowStore& a, int row, const RowStore& b, int b_row, int fields) {
  for (int field = 0; field < fields; ++field)
    if (a.value(row, field) != b.value(b_row, field)) return false;
  return true;
}

void guarded_call(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvendal: Fehler in %s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "korvendal: Fehler in %s: unbekannter Fehler\n", what);
  }
}

// writable_ is sized from the member fields_, not from the parameter just moved away, and so
// relies on fields_ being declared before it in the class. Every field starts read-only.
RowListModel::RowListModel(QString record, QList<QByteArray> fields,
                           std::unique_ptr<RowStore> store, QObject* parent)
    : QAbstractListModel(parent),
      record_(std::move(record)),
      fields_(std::move(fields)),
      store_(std::move(store)),
      writable_(fields_.size(), false) {}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  // Qt::UserRole is 256, so role 257 is field 0 and role 258 is field 1. Built-in roles such as
  // DisplayRole come out negative and give an empty value. setData() and roleNames() use the same
  // offset and must change with it.
  const int field = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= count() || field < 0 || field >= fields_.size()) return {};
  return store_->value(index.row(), field);
}

bool RowListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const int field = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= count() || field < 0 || field >= fields_.size() ||
      !writable_[field])
    return false;
  switch (store_->write(index.row(), field, value)) {
    case RowStore::Write::Refused:
      return false;
    case RowStore::Write::Same:
      return true;
    case RowStore::Write::Changed:
      emit dataChanged(index, index, {role});
      return true;
  }
  return false;
}

Qt::ItemFlags RowListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractListModel::flags(index);
  // Flags belong to a row, not to a role, so one writable field marks the whole row editable;
  // setData() still refuses the other fields.
  if (writable_.contains(true)) f |= Qt::ItemIsEditable;
  return f;
}

QHash<int, QByteArray> RowListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (qsizetype i = 0; i < fields_.size(); ++i)
    names.insert(Qt::UserRole + 1 + static_cast<int>(i), fields_[i]);
  return names;
}

QVariantMap RowListModel::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= count()) return out;
  for (qsizetype i = 0; i < fields_.size(); ++i)
    out.insert(QString::fromLatin1(fields_[i]), store_->value(row, static_cast<int>(i)));
  return out;
}

void RowListModel::replace(std::unique_ptr<RowStore> store) {
  // `store` must not be null. Both counts are taken now, because store_ is overwritten below and
  // the old length would be lost.
  const int before = count();
  const int after = store->size();
  emit about_to_replace();
  if (!in_place_) {
    beginResetModel();
    store_ = std::move(store);
    endResetModel();
  } else {
    // The rows that stay at the front and at the back; between them `old_mid` rows become
    // `new_mid` rows, the first of them changed in place, the rest inserted or removed.
    const int shorter = std::min(before, after);
    // Old rows A B C D and new rows A X D give front 1 and back 1, hence old_mid 2, new_mid 1 and
    // changed 1: row 2 is removed and row 1 is reported as changed.
    int front = 0;
    while (front < shorter && store_->same_row(front, *store, front)) ++front;
    int back = 0;
    // Stopping at shorter - front keeps a row from counting at both ends. From A A to A, front is
    // 1 and back must stay 0; a back of 1 would make new_mid -1.
    while (back < shorter - front && store_->same_row(before - 1 - back, *store, after - 1 - back))
      ++back;
    const int old_mid = before - front - back;
    const int new_mid = after - front - back;
    const int changed = std::min(old_mid, new_mid);
    if (old_mid > new_mid) {
      // The store is swapped between begin and end because Qt expects the old row count at the
      // begin call and the new one at the end call.
      beginRemoveRows({}, front + new_mid, front + old_mid - 1);
      store_ = std::move(store);
      endRemoveRows();
    } else if (new_mid > old_mid) {
      beginInsertRows({}, front + old_mid, front + new_mid - 1);
      store_ = std::move(store);
      endInsertRows();
    } else {
      store_ = std::move(store);
    }
    // Sent after rows were inserted or removed, so the indexes fit the new list. No role is named,
    // which tells the views that any field may have changed.
    if (changed > 0) emit dataChanged(index(front), index(front + changed - 1));
  }
  if (before != after) emit count_changed();
  emit replaced();
}

void RowListModel::allow_write(const QByteArray& field) {
  const qsizetype i = fields_.indexOf(field);
  if (i >= 0) writable_[i] = true;
}

AppWindow::AppWindow(QObject* parent) : QObject(parent) {
// Parented to the window, so Qt deletes the models with it. Each starts with an empty store
// because count() reads store_ without a null test.
#define KV_MAKE_MODEL(N, R)                                                               \
  m_##N = new RowListModel(QStringLiteral(#R), fields_of(static_cast<const R*>(nullptr)), \
                           std::make_unique<RecordRows<R>>(), this);
#define KV_SKIP_PROPERTY(T, N, D)
  KV_APP_WINDOW_MEMBERS(KV_SKIP_PROPERTY, KV_MAKE_MODEL)
#undef KV_MAKE_MODEL
  // Each event item's check box writes its mark back into its row.
  m_event_item_rows->allow_write(QByteArrayLiteral("selected"));
  // Event rows only show their row: a rebuild keeps the delegates on screen.
  m_event_rows->update_in_place();
}

AppWindow::~AppWindow() = default;

// The vector setter goes through the store setter, so the gone_ test and the signal sit in one
// place for both.
#define KV_DEFINE_MODEL_ACCESS(N, R)                                   \
  void AppWindow::set_##N(std::vector<R> rows) {                       \
    set_##N##_store(std::make_unique<RecordRows<R>>(std::move(rows))); \
  }                                                                    \
  void AppWindow::set_##N##_store(std::unique_ptr<RowStore> rows) {    \
    if (gone_) return;                                                 \
    m_##N->replace(std::move(rows));                                   \
    emit N##_changed();                                                \
  }                                                                    \
  std::vector<R> AppWindow::N##_list() const {                         \
    if (gone_) return {};                                              \
    return rows_of<R>(m_##N->store());                                 \
  }
KV_APP_WINDOW_MEMBERS(KV_SKIP_PROPERTY, KV_DEFINE_MODEL_ACCESS)
#undef KV_DEFINE_MODEL_ACCESS

#define KV_DEFINE_CALLBACK(N, PARAMS, ARGS, TYPES) \
  void AppWindow::N PARAMS {                       \
    if (gone_ || !h_##N) return;                   \
    const N##_handler handler = h_##N;             \
    guarded_call(#N, [&] { handler ARGS; });       \
  }
KV_APP_WINDOW_CALLBACKS(KV_DEFINE_CALLBACK)
#undef KV_DEFINE_CALLBACK

void AppWindow::tear_down() {
  if (gone_) return;
  // Set before the models are emptied: signals from that can run QML that writes or raises
  // callbacks, and those calls then do nothing. The models are emptied through replace() itself,
  // because the setters already return early by then.
  gone_ = true;
// A handler that calls tear_down() keeps running, since the callback invokes a local copy and only
// the member is cleared here.
#define KV_DROP_HANDLER(N, PARAMS, ARGS, TYPES) h_##N = nullptr;
  KV_APP_WINDOW_CALLBACKS(KV_DROP_HANDLER)
#undef KV_DROP_HANDLER
#define KV_EMPTY_MODEL(N, R) m_##N->replace(std::make_unique<RecordRows<R>>());
  KV_APP_WINDOW_MEMBERS(KV_SKIP_PROPERTY, KV_EMPTY_MODEL)
#undef KV_EMPTY_MODEL
}

// After tear_down() this names every callback, since their handlers have been dropped.
QStringList AppWindow::callbacks_without_handler() const {
  QStringList out;
#define KV_LIST_MISSING(N, PARAMS, ARGS, TYPES) \
  if (!h_##N) out.push_back(QStringLiteral(#N));
  KV_APP_WINDOW_CALLBACKS(KV_LIST_MISSING)
#undef KV_LIST_MISSING
  return out;
}
#undef KV_SKIP_PROPERTY

}  // namespace korvendal::gui
