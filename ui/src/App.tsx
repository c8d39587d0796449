import { useEffect } from 'react';
import { BrowserRouter } from 'react-router';

import { AppRoutes } from './AppRoutes';
import { applyPlatform, usePlatform } from './platform';

export function App() {
  const platform = usePlatform();
  useEffect(() => {
    applyPlatform(platform);
  }, [platform]);
  return (
    <BrowserRouter>
      <AppRoutes />
    </BrowserRouter>
  );
}
