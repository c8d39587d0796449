// The provider chooser: the catalogue's entries and the local CLI agents by
// section, each a card that opens the connection form prefilled.
import type { ProviderCatalogEntry, ProviderDescriptor } from '../api/types';
import { SettingsSubDialog } from '../settings/SettingsSubDialog';
import { ProviderLogo } from './ProviderLogo';

const CHOOSER_SECTIONS: { title: string; category: ProviderCatalogEntry['category'] }[] = [
  { title: 'Hosted', category: 'hosted' },
  { title: 'Self-hosted / local', category: 'self_hosted' },
  { title: 'Custom', category: 'custom' },
];

interface ProviderChooserProps {
  catalog: ProviderCatalogEntry[];
  descriptors: ProviderDescriptor[];
  onClose(): void;
  onEntry(entry: ProviderCatalogEntry): void;
  onCli(descriptor: ProviderDescriptor): void;
}

export function ProviderChooser({ catalog, descriptors, onClose, onEntry, onCli }: ProviderChooserProps) {
  const cliDescriptors = descriptors.filter((d) => d.isCliBacked);
  const sections = [
    { title: 'Hosted', cards: catalog.filter((e) => e.category === 'hosted').map((e) => ({ kind: 'entry' as const, e })) },
    {
      title: 'Local CLI (uses your subscription)',
      cards: cliDescriptors.map((d) => ({ kind: 'cli' as const, d })),
    },
    ...CHOOSER_SECTIONS.slice(1).map((s) => ({
      title: s.title,
      cards: catalog.filter((e) => e.category === s.category).map((e) => ({ kind: 'entry' as const, e })),
    })),
  ].filter((s) => s.cards.length > 0);

  return (
    <SettingsSubDialog
      title="Choose a provider"
      label="Choose a provider"
      className="provider-chooser"
      onClose={onClose}
    >
      <div className="provider-chooser__body">
        {sections.map((section) => (
          <section key={section.title} className="provider-chooser__section">
            <h4>{section.title}</h4>
            <div className="provider-cards">
              {section.cards.map((card) =>
                card.kind === 'entry' ? (
                  <button
                    key={card.e.id}
                    type="button"
                    className="provider-card"
                    data-provider-card={card.e.id}
                    onClick={() => onEntry(card.e)}
                  >
                    <ProviderLogo providerId={card.e.id} size={32} />
                    <span className="provider-card__text">
                      <span className="provider-card__name">{card.e.displayName}</span>
                      <span className="provider-card__description">{card.e.description}</span>
                    </span>
                  </button>
                ) : (
                  <button
                    key={card.d.id}
                    type="button"
                    className="provider-card"
                    data-provider-card={card.d.id}
                    onClick={() => onCli(card.d)}
                  >
                    <ProviderLogo providerId={card.d.id} size={32} />
                    <span className="provider-card__text">
                      <span className="provider-card__name">{card.d.displayName}</span>
                      <span className="provider-card__description">Runs through the local CLI</span>
                    </span>
                  </button>
                ),
              )}
            </div>
          </section>
        ))}
      </div>
    </SettingsSubDialog>
  );
}
