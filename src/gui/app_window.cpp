#include "gui/app_window.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace korvendal::gui {

namespace {

QVariant to_variant(const std::string& v) {
  return QString::fromStdString(v);
}
QVariant to_variant(bool v) {
  return v;
}
void from_variant(const QVariant& v, std::string& out) {
  out = v.toString().toStdString();
}
void from_variant(const QVariant& v, bool& out) {
  out = v.toBool();
}

#define KV_FIELD_NAME(T, F) QByteArrayLiteral(#F),
#define KV_FIELD_TO(T, F) values.push_back(to_variant(row.F));
#define KV_FIELD_FROM(T, F) from_variant(values.value(i++), row.F);
#define KV_ROW_CONVERSIONS(R)                                          \
  [[maybe_unused]] QList<QByteArray> fields_of(const R*) {             \
    return {KV_ROW_FIELDS_##R(KV_FIELD_NAME)};                         \
  }                                                                    \
  [[maybe_unused]] QVariantList values_of(const R& row) {              \
    QVariantList values;                                               \
    KV_ROW_FIELDS_##R(KV_FIELD_TO) return values;                      \
  }                                                                    \
  [[maybe_unused]] void row_from(const QVariantList& values, R& row) { \
    qsizetype i = 0;                                                   \
    KV_ROW_FIELDS_##R(KV_FIELD_FROM)                                   \
  }
KV_ROW_RECORDS(KV_ROW_CONVERSIONS)
#undef KV_ROW_CONVERSIONS
#undef KV_FIELD_NAME
#undef KV_FIELD_TO
#undef KV_FIELD_FROM

template <typename R>
QList<QVariantList> rows_to_values(const std::vector<R>& rows) {
  QList<QVariantList> out;
  out.reserve(static_cast<qsizetype>(rows.size()));
  for (const R& row : rows) out.push_back(values_of(row));
  return out;
}

template <typename R>
std::vector<R> rows_from_values(const QList<QVariantList>& values) {
  std::vector<R> out(static_cast<std::size_t>(values.size()));
  for (qsizetype i = 0; i < values.size(); ++i)
    row_from(values[i], out[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace

void guarded_call(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvendal: Fehler in %s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "korvendal: Fehler in %s: unbekannter Fehler\n", what);
  }
}

RowListModel::RowListModel(QString record, QList<QByteArray> fields, QObject* parent)
    : QAbstractListModel(parent),
      record_(std::move(record)),
      fields_(std::move(fields)),
      writable_(fields_.size(), false) {}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  const int field = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || field < 0 || field >= fields_.size())
    return {};
  return rows_[index.row()].value(field);
}

bool RowListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const int field = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || field < 0 || field >= fields_.size() ||
      !writable_[field])
    return false;
  QVariant& cell = rows_[index.row()][field];
  QVariant next = value;
  if (!next.convert(cell.metaType())) return false;
  if (cell == next) return true;
  cell = next;
  emit dataChanged(index, index, {role});
  return true;
}

Qt::ItemFlags RowListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractListModel::flags(index);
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
  if (row < 0 || row >= rows_.size()) return out;
  for (qsizetype i = 0; i < fields_.size(); ++i)
    out.insert(QString::fromLatin1(fields_[i]), rows_[row].value(i));
  return out;
}

void RowListModel::replace(QList<QVariantList> rows) {
  const bool count_changes = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (count_changes) emit count_changed();
}

void RowListModel::allow_write(const QByteArray& field) {
  const qsizetype i = fields_.indexOf(field);
  if (i >= 0) writable_[i] = true;
}

AppWindow::AppWindow(QObject* parent) : QObject(parent) {
#define KV_MAKE_MODEL(N, R) \
  m_##N = new RowListModel(QStringLiteral(#R), fields_of(static_cast<const R*>(nullptr)), this);
#define KV_SKIP_PROPERTY(T, N, D)
  KV_APP_WINDOW_MEMBERS(KV_SKIP_PROPERTY, KV_MAKE_MODEL)
#undef KV_MAKE_MODEL
  // Each event item's check box writes its mark back into its row.
  m_event_item_rows->allow_write(QByteArrayLiteral("selected"));
}

AppWindow::~AppWindow() = default;

#define KV_DEFINE_MODEL_ACCESS(N, R)                    \
  void AppWindow::set_##N(const std::vector<R>& rows) { \
    if (gone_) return;                                  \
    m_##N->replace(rows_to_values(rows));               \
    emit N##_changed();                                 \
  }                                                     \
  std::vector<R> AppWindow::N##_list() const {          \
    if (gone_) return {};                               \
    return rows_from_values<R>(m_##N->rows());          \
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
  gone_ = true;
#define KV_DROP_HANDLER(N, PARAMS, ARGS, TYPES) h_##N = nullptr;
  KV_APP_WINDOW_CALLBACKS(KV_DROP_HANDLER)
#undef KV_DROP_HANDLER
#define KV_EMPTY_MODEL(N, R) m_##N->replace({});
  KV_APP_WINDOW_MEMBERS(KV_SKIP_PROPERTY, KV_EMPTY_MODEL)
#undef KV_EMPTY_MODEL
}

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
