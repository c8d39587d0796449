// Asks the fleet layout to open the global settings, on a tab when given.
export interface GlobalSettingsDetail {
  tab?: string;
  providerAction?: string;
}

export function openGlobalSettings(detail?: GlobalSettingsDetail): void {
  window.dispatchEvent(new CustomEvent('open-global-settings', { detail: detail ?? {} }));
}
