// Shape of one interface-language table: sections of texts, addressed by dotted keys.
export interface I18nTable {
  [key: string]: string | I18nTable;
}
