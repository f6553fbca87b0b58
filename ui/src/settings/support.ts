// The support tab.
export function initSupportTab(): void {}
