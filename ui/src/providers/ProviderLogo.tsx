// A provider's picture from the bundled catalogue art, in its dark variant
// under the dark theme where there is one; the initial in a square when
// there is no picture.
import { useEffect, useState } from 'react';

import { DARK_LOGOS } from './providerModel';

const darkTheme = () => document.documentElement.getAttribute('data-theme') === 'dark';

export function ProviderLogo({ providerId, size = 28 }: { providerId: string; size?: number }) {
  const [dark, setDark] = useState(darkTheme);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    const watcher = new MutationObserver(() => setDark(darkTheme()));
    watcher.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => watcher.disconnect();
  }, []);
  useEffect(() => setFailed(false), [providerId]);

  if (!providerId || failed) {
    return (
      <span
        className="provider-logo provider-logo--fallback"
        style={{ width: size, height: size, fontSize: size / 2 }}
        aria-hidden="true"
      >
        {providerId ? providerId.charAt(0).toUpperCase() : '?'}
      </span>
    );
  }
  const file = dark && DARK_LOGOS.has(providerId) ? `${providerId}-dark` : providerId;
  return (
    <img
      className="provider-logo"
      src={`/provider-catalog/${file}.svg`}
      width={size}
      height={size}
      alt=""
      onError={() => setFailed(true)}
    />
  );
}
