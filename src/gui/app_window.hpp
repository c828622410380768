#pragma once
// The window object: the properties, list models and callbacks that the QML pages read, edit and
// raise, and that the controller writes and handles. Everything is expanded from the member
// table in app_window_members.hpp.
//
// Use from the controller (UI thread only):
//   window.set_status_text("…");                   // value property
//   window.set_event_rows(std::vector<EventRow>);  // list model, replaced as a whole (moved in)
//   window.set_event_rows_store(std::move(store));  // the same from a RowStore of its own kind
//   window.set_copy_event_handler([…] { … });       // one handler per callback; again replaces it
//   window.copy_event();                            // raising it (the pages do this from QML)
// A callback without a handler does nothing. After tear_down() (the window is gone) every
// callback does nothing, every read gives the empty value and every write is dropped.
#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_window_members.hpp"

namespace korvendal::gui {

// Runs `body` on the UI thread; an exception it lets out is written to standard error instead
// of ending the event loop (handlers, timer bodies and posted closures all run through here).
void guarded_call(const char* what, const std::function<void()>& body);

#define KV_ROW_FIELD_MEMBER(T, F) T F{};
#define KV_ROW_RECORD_STRUCT(R)                                                       \
  struct R {                                                                          \
    KV_ROW_FIELDS_##R(KV_ROW_FIELD_MEMBER) bool operator==(const R&) const = default; \
  };
KV_ROW_RECORDS(KV_ROW_RECORD_STRUCT)
#undef KV_ROW_RECORD_STRUCT
#undef KV_ROW_FIELD_MEMBER

// The rows behind a list model, of one record type. A cell becomes a QVariant only when a view
// reads it, so replacing 20,000 rows costs a move, not 120,000 conversions.
class RowStore {
 public:
  enum class Write { Refused, Same, Changed };
  virtual ~RowStore() = default;
  virtual int size() const = 0;
  virtual QVariant value(int row, int field) const = 0;
  virtual Write write(int row, int field, const QVariant& value) = 0;
  // Row `row` equals row `other_row` of `other`, a store of the same record type (of any kind).
  virtual bool same_row(int row, const RowStore& other, int other_row) const = 0;
};

// Field `field` of a row as its list model gives it to the views.
#define KV_ROW_FIELD_VALUE_DECLARE(R) QVariant row_field_value(const R& row, int field);
KV_ROW_RECORDS(KV_ROW_FIELD_VALUE_DECLARE)
#undef KV_ROW_FIELD_VALUE_DECLARE

// Whether the first `fields` cells of the two rows are equal, compared as their values.
bool same_values(const RowStore& a, int row, const RowStore& b, int b_row, int fields);

// A list of rows of one record type; roles are named after the record's fields. Only fields
// allowed with allow_write() can be changed from QML (a row's check box writing its mark back).
//
// New rows replace the old ones with a model reset, so every delegate is built afresh. A model
// set to update_in_place() instead keeps the rows at both ends that did not change, reports the
// changed ones as changed and inserts or removes only the difference in count: the views keep
// their delegates. Only for delegates that show their row and keep no state of their own (a
// delegate whose check box the user ticked would keep the tick when the row stays the same).
// about_to_replace() and replaced() come around every replacement, whichever way it is made.
class RowListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY count_changed)
 public:
  RowListModel(QString record, QList<QByteArray> fields, std::unique_ptr<RowStore> store,
               QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return store_->size(); }
  // One row as field name → value (for tests and QML code that needs a row outside a delegate).
  Q_INVOKABLE QVariantMap get(int row) const;

  const QString& record() const { return record_; }
  const QList<QByteArray>& fields() const { return fields_; }
  const RowStore& store() const { return *store_; }
  // Puts `store`, a store of the same record type, in place of the rows.
  void replace(std::unique_ptr<RowStore> store);
  void allow_write(const QByteArray& field);
  void update_in_place() { in_place_ = true; }

 signals:
  void count_changed();
  void about_to_replace();
  void replaced();

 private:
  QString record_;
  QList<QByteArray> fields_;
  std::unique_ptr<RowStore> store_;
  QList<bool> writable_;
  bool in_place_ = false;
};

#define KV_APP_WINDOW_DECLARE_PROPERTY(T, N, D)           \
  Q_PROPERTY(T N READ N WRITE set_##N NOTIFY N##_changed) \
 public:                                                  \
  T N() const {                                           \
    return gone_ ? T{} : m_##N;                           \
  }                                                       \
  void set_##N(const T& value) {                          \
    if (gone_ || m_##N == value) return;                  \
    m_##N = value;                                        \
    emit N##_changed();                                   \
  }                                                       \
  Q_SIGNAL void N##_changed();                            \
                                                          \
 private:                                                 \
  T m_##N = D;

#define KV_APP_WINDOW_DECLARE_MODEL(N, R)                               \
  Q_PROPERTY(korvendal::gui::RowListModel* N READ N NOTIFY N##_changed) \
 public:                                                                \
  korvendal::gui::RowListModel* N() const {                             \
    return m_##N;                                                       \
  }                                                                     \
  void set_##N(std::vector<R> rows);                                    \
  /* rows of another kind of store (rows made when they are read) */    \
  void set_##N##_store(std::unique_ptr<korvendal::gui::RowStore> rows); \
  std::vector<R> N##_list() const;                                      \
  Q_SIGNAL void N##_changed();                                          \
                                                                        \
 private:                                                               \
  korvendal::gui::RowListModel* m_##N = nullptr;

#define KV_APP_WINDOW_DECLARE_CALLBACK(N, PARAMS, ARGS, TYPES) \
 public:                                                       \
  Q_INVOKABLE void N PARAMS;                                   \
  using N##_handler = std::function<void TYPES>;               \
  void set_##N##_handler(N##_handler handler) {                \
    if (!gone_) h_##N = std::move(handler);                    \
  }                                                            \
                                                               \
 private:                                                      \
  N##_handler h_##N;

class AppWindow : public QObject {
  Q_OBJECT
  KV_APP_WINDOW_MEMBERS(KV_APP_WINDOW_DECLARE_PROPERTY, KV_APP_WINDOW_DECLARE_MODEL)
  KV_APP_WINDOW_CALLBACKS(KV_APP_WINDOW_DECLARE_CALLBACK)

 public:
  explicit AppWindow(QObject* parent = nullptr);
  ~AppWindow() override;

  // The window is gone: handlers are dropped, reads are empty, writes and raises do nothing.
  void tear_down();
  bool gone() const { return gone_; }

  // Names of the callbacks that have no handler (in slot order).
  QStringList callbacks_without_handler() const;

 private:
  bool gone_ = false;
};

#undef KV_APP_WINDOW_DECLARE_PROPERTY
#undef KV_APP_WINDOW_DECLARE_MODEL
#undef KV_APP_WINDOW_DECLARE_CALLBACK

}  // namespace korvendal::gui
