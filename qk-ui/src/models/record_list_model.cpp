/*
 * Serves a list of maps to QML views. setRecords() swaps all rows inside a model reset, and the
 * position of a field in fields_ fixes its role number, which roleNames() and data() must derive
 * alike.
 */
#include "record_list_model.h"

#include <QJSValue>
#include <QVariantMap>

namespace qk::ui {

RecordListModel::RecordListModel(std::vector<Field> fields, QObject* parent)
    : QAbstractListModel(parent), fields_(std::move(fields)) {}

void RecordListModel::setRecords(const QVariant& records) {
  QVariant list = records;
  // A value assigned from QML can arrive wrapped in a QJSValue; unwrapped, a JavaScript array
  // becomes a QVariantList.
  if (list.metaType() == QMetaType::fromType<QJSValue>()) list = list.value<QJSValue>().toVariant();
  beginResetModel();
  records_ = records;
  rows_ = list.metaType() == QMetaType::fromType<QVariantList>() ? list.toList() : QVariantList();
  endResetModel();
  Q_EMIT recordsChanged();
}

int RecordListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
  const int field = role - Qt::UserRole;
  if (!index.isValid() || index.row() >= count() || field < 0 || field >= static_cast<int>(fields_.size())) return {};
  const Field& f = fields_[static_cast<std::size_t>(field)];
  QVariant value = rows_[index.row()].toMap().value(QString::fromUtf8(f.name));
  // An absent or unconvertible value yields a default of the field's type, so a text role reads as
  // an empty string.
  if (!value.isValid() || !value.convert(f.type)) return QVariant(f.type);
  return value;
}

QHash<int, QByteArray> RecordListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (std::size_t i = 0; i < fields_.size(); ++i) names.insert(Qt::UserRole + static_cast<int>(i), fields_[i].name);
  return names;
}

}  // namespace qk::ui
