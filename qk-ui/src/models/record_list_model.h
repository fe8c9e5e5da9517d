#pragma once
// A list model over the records a window property holds (a list of maps, as the shell writes
// them): one row per record, one role per field the model names, each field read with its
// type. A record that lacks a field, or is no map, reads the field's empty value. Setting
// `records` replaces every row. Runs on the UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QMetaType>
#include <QVariant>
#include <QVariantList>
#include <vector>

namespace qk::ui {

class RecordListModel : public QAbstractListModel {
  Q_OBJECT
  // Known to QML as the base of the models, never created there.
  QML_ANONYMOUS
  // The records, as a list; null, undefined or anything else but a list is no rows.
  Q_PROPERTY(QVariant records READ records WRITE setRecords NOTIFY recordsChanged)
  Q_PROPERTY(int count READ count NOTIFY recordsChanged)

 public:
  struct Field {
    QByteArray name;
    QMetaType type;
  };

  QVariant records() const { return records_; }
  void setRecords(const QVariant& records);
  int count() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void recordsChanged();

 protected:
  RecordListModel(std::vector<Field> fields, QObject* parent);

 private:
  std::vector<Field> fields_;
  QVariant records_;
  QVariantList rows_;
};

}  // namespace qk::ui
