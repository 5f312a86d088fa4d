#include "zelk/src/read_txn.h"

namespace zelk {

std::expected<std::unique_ptr<DataTableReader>, TableError> ReadTxnState::open_data_table() {
  if (!data_) return std::unexpected(data_.error());
  // The table's handles hold the page store through the snapshot hold: the
  // held snapshot's table keeps the store open.
  return std::make_unique<DataTableReader>(**data_, guard_, std::shared_ptr<PageStore>(guard_, store_));
}

}  // namespace zelk
