// The rail's width and where the fleet's content starts, as the layout
// decides them and the floating composer reads them from the document.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

import { useMediaQuery } from '../components/useMediaQuery';
import {
  RAIL_AUTO_COLLAPSE_QUERY,
  RAIL_WIDTH_COLLAPSED,
  RAIL_WIDTH_EXPANDED,
  readRailCollapsed,
  writeRailCollapsed,
} from './fleetModel';

// Whether the rail is folded: the user's stored choice, except in a narrow
// window, which folds the rail by itself; opening it there lasts until the
// window is wide again, and the stored choice stays as it was.
export function useRailCollapsed() {
  const [storedCollapsed, setStoredCollapsed] = useState(readRailCollapsed);
  const narrow = useMediaQuery(RAIL_AUTO_COLLAPSE_QUERY);
  const [openWhileNarrow, setOpenWhileNarrow] = useState(false);
  if (!narrow && openWhileNarrow) setOpenWhileNarrow(false);
  const collapsed = narrow ? !openWhileNarrow : storedCollapsed;

  const toggleCollapsed = () => {
    if (narrow) {
      setOpenWhileNarrow((was) => !was);
      return;
    }
    setStoredCollapsed((was) => {
      writeRailCollapsed(!was);
      return !was;
    });
  };

  return { collapsed, toggleCollapsed };
}

// Sets the rail's width and the top of the body the returned ref is put on
// as document properties, measured again when the window resizes or the
// banner above the content changes, and removed when the layout goes.
export function useFleetDocumentProperties(collapsed: boolean, banner: string) {
  useEffect(() => {
    document.documentElement.style.setProperty(
      '--fleet-rail-width',
      collapsed ? RAIL_WIDTH_COLLAPSED : RAIL_WIDTH_EXPANDED,
    );
  }, [collapsed]);

  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const measure = () => {
      const top = body.current?.getBoundingClientRect().top ?? 0;
      document.documentElement.style.setProperty('--fleet-content-top', `${Math.round(top)}px`);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [banner]);

  useEffect(
    () => () => {
      document.documentElement.style.removeProperty('--fleet-rail-width');
      document.documentElement.style.removeProperty('--fleet-content-top');
    },
    [],
  );

  return body;
}
